#pragma once
// Whether the logon desktop is the input desktop, as Linux has it: the seat's active session is
// the display manager's greeter (logind's session class "greeter").
#include <QElapsedTimer>
#include <QObject>
#include <QString>

namespace tavrel::remote {

class LogonDesktopProbe {
 public:
  // `seat`: the seat to watch; empty: $XDG_SEAT, else "seat0".
  explicit LogonDesktopProbe(QString seat = {});
  ~LogonDesktopProbe();
  LogonDesktopProbe(const LogonDesktopProbe&) = delete;
  LogonDesktopProbe& operator=(const LogonDesktopProbe&) = delete;
  // sIsWinLogonDesktop: the last answer logind gave (false until one came). An answer is kept
  // for a short while; then a new one is asked for, without waiting on the bus.
  bool Active();

 private:
  void Ask();

  QString seat_path_;
  QObject context_;  // the pending calls' owner: none answers into a probe that is gone
  QElapsedTimer asked_;
  bool asking_ = false;
  bool active_ = false;
};

}  // namespace tavrel::remote
