#pragma once
// Whether the logon desktop is the input desktop, as Linux has it: the seat's active session is
// the display manager's greeter (logind's session class "greeter").
#include <QElapsedTimer>
#include <QString>

namespace tavrel::remote {

class LogonDesktopProbe {
 public:
  // `seat`: the seat to watch; empty: $XDG_SEAT, else "seat0".
  explicit LogonDesktopProbe(QString seat = {});
  // sIsWinLogonDesktop. An answer is kept for a short while: input records ask for each one.
  bool Active();

 private:
  bool Ask() const;

  QString seat_path_;
  QElapsedTimer asked_;
  bool active_ = false;
};

}  // namespace tavrel::remote
