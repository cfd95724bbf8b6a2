/*
 * Serves the screen and takes input from viewers over TCP: each accepted link gets a slot in
 * viewers_, and its bytes pass through a LineReader and a FrameReader into sDispatch. A link must
 * present a token from AddViewerToken before any other record is acted on. Links not yet
 * identified are bounded per address and in all and are timed out; refusals are delayed, and both
 * are counted in addresses_ for a periodic security log. After sInEncoder(true), hook rectangles
 * and timers queue rectangles in the capture ring, and DrainRing turns them into updates for every
 * viewer that has not fallen behind. A viewer whose write backlog grows is skipped until
 * OnBytesWritten resends the screen's description.
 */
#include "remote/remote_host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <optional>

#include "protocol/log_writer.h"

namespace tavrel::remote {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond this many addresses with something to log, the rest share one entry.
constexpr std::size_t kMaxAddresses = 4096;
constexpr char kOtherAddresses[] = "other addresses";

}  // namespace

// Every position up to the longer length is visited whatever is found, missing bytes count as
// zero, and a length mismatch alone sets diff; so "ab" and "ab\0" differ, and "ab" and "ab" match.
bool SecretsEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// viewers_ starts with one unused entry 0, so connection numbers begin at 1 and a token's link 0
// can mean "held by no link".
RemoteHost::RemoteHost(HostOptions options, ScreenSource& screen, HookSource& hook, InputSink& input,
                       DesktopBackground* background, ClipboardAccess* clipboard, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      screen_(screen),
      hook_(hook),
      background_(background),
      clipboard_(clipboard),
      capture_(screen),
      input_(input),
      viewers_(1) {
  encoder_.setInterval(25);
  connect(&encoder_, &QTimer::timeout, this, &RemoteHost::DrainRing);
  // The refresh_ timer's interval comes from options_.timer_ms when sInEncoder starts it; each
  // tick queues the whole screen.
  connect(&refresh_, &QTimer::timeout, this, [this] { capture_.ring().sDeferImage(capture_.ring().WholeScreen()); });
  pointer_.setInterval(50);
  connect(&pointer_, &QTimer::timeout, this, [this] { hook_.PollPointer(); });
  winlogon_.setInterval(500);
  // While the logon desktop is active, the whole screen is queued every 500 ms; once it is not,
  // the timer stops itself, and sOutStreamService starts it again.
  connect(&winlogon_, &QTimer::timeout, this, [this] {
    if (options_.logon_desktop && options_.logon_desktop()) {
      capture_.ring().sDeferImage(capture_.ring().WholeScreen());
    } else {
      winlogon_.stop();
    }
  });
  hook_.SetHandlers(HookHandlers{
      .rect = [this](const Rect& r) { OnHookRect(r); },
      .display_change = [this] { OnDisplayChange(); },
      .cursor_style = [this](const std::string& h) { OnCursorStyle(h); },
      .mouse_move = [this](std::int32_t x, std::int32_t y) { OnMouseMove(x, y); },
      .move_size = [this](const Rect& r, bool exit) { OnMoveSize(r, exit); },
  });
  // With an event descriptor, the hook is pumped as soon as it has data; DrainRing also pumps it
  // on every tick of encoder_.
  if (hook_.EventFd() >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(hook_.EventFd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { hook_.Pump(); });
  }
  connect(&server_, &QTcpServer::newConnection, this, &RemoteHost::sTCPConnected);
  security_log_.setInterval(options_.refusal_log_ms);
  connect(&security_log_, &QTimer::timeout, this, &RemoteHost::FlushSecurityLog);
}

// closing_ is set before Shutdown, so the sInEncoder(false) it may call skips ShrinkBitmaps, and
// pending clipboard retries stop.
RemoteHost::~RemoteHost() {
  closing_ = true;
  Shutdown();
  if (background_removed_) sEnableBackground();
}

void RemoteHost::Log(std::string_view message, std::string_view routine) {
  const std::string line = ExceptionText(message, routine);
  if (options_.log) {
    options_.log(line);
  } else {
    LogException(message, routine);
  }
}

bool RemoteHost::sInitProtocol() {
  server_.setMaxPendingConnections(64);
  if (!server_.listen(options_.address, options_.port)) {
    // A viewing host whose port is already taken fails without a log line; every other listen
    // failure is logged.
    if (options_.viewing && server_.serverError() == QAbstractSocket::AddressInUseError) return false;
    Log(server_.errorString().toStdString(), "Initialize sTCP");
    return false;
  }
  return true;
}

quint16 RemoteHost::port() const { return server_.serverPort(); }

// An empty token is ignored; the expiry applies only while the token is unused, since
// sInViewerIdentify prunes only unused expired tokens.
void RemoteHost::AddViewerToken(const std::string& token) {
  if (!token.empty()) tokens_.push_back({token, Clock::now() + std::chrono::milliseconds(options_.token_lifetime_ms)});
}

void RemoteHost::SetInputLocked(bool locked) {
  options_.mouse_locked = locked;
  options_.keyboard_locked = locked;
  // What a viewer held down must not stay down while nobody can release it.
  if (locked) input_.ReleaseEveryone();
}

int RemoteHost::IdentifiedCount() const {
  int n = 0;
  for (const TViewer& v : viewers_) n += v.connected && v.identified ? 1 : 0;
  return n;
}

qint64 RemoteHost::WriteBacklog() const {
  qint64 n = 0;
  for (const TViewer& v : viewers_) n += v.socket ? v.socket->bytesToWrite() : 0;
  return n;
}

// Once 4096 addresses are tracked, every further new address shares the single "other addresses"
// entry; addresses already tracked keep their own.
std::string RemoteHost::AddressKey(const std::string& address) const {
  return addresses_.size() >= kMaxAddresses && !addresses_.count(address) ? kOtherAddresses : address;
}

int RemoteHost::UnadmittedCount() const {
  int n = 0;
  for (const TViewer& v : viewers_) n += v.connected && !v.identified ? 1 : 0;
  return n;
}

void RemoteHost::CloseUnadmitted(int connection) {
  TViewer& v = viewers_[connection];
  // Identified, refused or already closed links are left alone; a refused link is closed by the
  // timer set in Refuse.
  if (!v.connected || v.identified || v.refused || !v.socket) return;
  NoteDropped(addresses_[v.address]);
  v.socket->abort();
}

void RemoteHost::NoteDropped(AddressState& a) {
  ++a.dropped;
  if (!security_log_.isActive()) security_log_.start();
}

// Reports the refusals and drops counted since the last tick and resets the counts. An address is
// forgotten once it has no unidentified links, nothing logged in its last period and its refusal
// delay has passed. The timer stops when no address remains, and NoteDropped or Refuse restarts
// it.
void RemoteHost::FlushSecurityLog() {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    AddressState& a = it->second;
    if (a.refused > 0 && options_.log)
      options_.log("Security: " + std::to_string(a.refused) + " more viewers without a valid token refused from " +
                   it->first);
    if (a.dropped > 0 && options_.log)
      options_.log("Security: " + std::to_string(a.dropped) + " links from " + it->first + " closed before identifying");
    // A quiet period ends the aggregation: the next refusal is logged at once again.
    if (a.refused == 0) a.logged = false;
    a.refused = 0;
    a.dropped = 0;
    if (a.unadmitted == 0 && !a.logged && a.next_refusal <= Clock::now()) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
  if (addresses_.empty()) security_log_.stop();
}

void RemoteHost::Shutdown() {
  server_.close();
  // Signals are disconnected before abort, so each link's teardown runs exactly once, through the
  // direct sTCPDisconnected call; entry 0 is skipped.
  for (std::size_t i = 1; i < viewers_.size(); ++i) {
    if (viewers_[i].socket) {
      viewers_[i].socket->disconnect(this);
      viewers_[i].socket->abort();
      sTCPDisconnected(static_cast<int>(i));
    }
  }
  if (capturing_) sInEncoder(false);
}

void RemoteHost::sTCPConnected() {
  // Drains every pending connection in one call, since one newConnection signal can stand for
  // several.
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    // Numbers are reused from the lowest free entry; the table never shrinks.
    std::size_t number = 1;
    // An entry whose reader is still running further up the stack is not reused yet.
    while (number < viewers_.size() &&
           (viewers_[number].connected || viewers_[number].socket || viewers_[number].reading))
      ++number;
    // Parented to the host, so a socket is freed with the host even if it is never torn down.
    socket->setParent(this);
    // Links that have not identified are bounded per address and in all: a new link over the
    // address's share is closed, one over the whole bound takes the place of the oldest link of
    // the fullest address.
    const std::string address = AddressKey(socket->peerAddress().toString().toStdString());
    AddressState& a = addresses_[address];
    // The per-address limit is checked first; a link over it is dropped before it takes a slot.
    if (a.unadmitted >= kMaxUnadmittedPerAddress) {
      NoteDropped(a);
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (UnadmittedCount() >= kMaxUnadmittedLinks) {
      // The oldest link of the address holding the most goes: links from many addresses then
      // cannot push out a viewer that came with its token from one more.
      int most = 0;
      for (const auto& [key, state] : addresses_) most = std::max(most, state.unadmitted);
      int oldest = 0;
      for (std::size_t i = 1; i < viewers_.size(); ++i) {
        const TViewer& o = viewers_[i];
        if (o.connected && !o.identified && !o.refused && addresses_[o.address].unadmitted == most &&
            (oldest == 0 || o.since < viewers_[oldest].since))
          oldest = static_cast<int>(i);
      }
      // If no candidate remains, for example because the links at the top count are all refused,
      // the new link is dropped instead.
      if (oldest == 0) {
        NoteDropped(a);
        socket->abort();
        socket->deleteLater();
        continue;
      }
      CloseUnadmitted(oldest);
    }
    // The table only grows when no entry is free.
    if (number == viewers_.size()) viewers_.emplace_back();
    TViewer& v = viewers_[number];
    v.connected = true;
    v.identified = false;
    v.reading = false;
    v.refused = false;
    v.missed = false;
    v.ViewerName.clear();
    v.socket = socket;
    v.address = address;
    v.since = Clock::now();
    // Counted at once, so the limits above see this link when the next pending connection is
    // handled.
    ++a.unadmitted;
    socket->setReadBufferSize(kLinkReadBuffer);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 32768);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 32768);
    const int c = static_cast<int>(number);
    // Fresh readers for each link, so nothing buffered by an earlier holder of this number carries
    // over.
    v.lines = std::make_unique<LineReader>(kMaxLineLength);
    v.frames = std::make_unique<FrameReader>(
        FrameReader::Handlers{.on_message = [this, c](Bytes record) { sDispatch(c, std::move(record)); },
                              .on_update = {}},
        false);
    connect(socket, &QTcpSocket::readyRead, this, [this, c] { sTCPDataIn(c); });
    connect(socket, &QTcpSocket::disconnected, this, [this, c] { sTCPDisconnected(c); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, c] { OnBytesWritten(c); });
    // The socket is the timer's context, so the timer dies with it; comparing the pointer ignores
    // a timeout aimed at an earlier link that held the same number.
    QTimer::singleShot(options_.admission_timeout_ms, socket, [this, c, socket] {
      if (viewers_[c].socket == socket) CloseUnadmitted(c);
    });
    TaggedRecord connect_record = TaggedRecord::WithMessage(kViewerConnect);
    connect_record.AddString(kTagHostMachine, options_.computer_name.substr(0, 15));
    sOutStream(c, connect_record);
  }
}

// Handles one link's incoming bytes. v.reading blocks a nested call for the same link and also
// keeps sTCPConnected from reusing this entry while the loop runs. Each completed line goes to the
// frame reader, whose whole records reach sDispatch.
void RemoteHost::sTCPDataIn(int connection) {
  if (connection <= 0 || static_cast<std::size_t>(connection) >= viewers_.size()) return;
  TViewer& v = viewers_[connection];
  if (!v.connected || !v.socket || v.reading || v.refused) return;
  v.reading = true;
  // What arrives while a handler runs stays in the socket and is read by this loop.
  while (v.connected && v.socket && !v.refused && v.socket->bytesAvailable() > 0) {
    const QByteArray data = v.socket->readAll();
    bool ok = true;
    const bool fits = v.lines->Feed(ByteView(data.constData(), static_cast<std::size_t>(data.size())),
                                    [&](ByteView line) {
                                      if (!ok || !v.connected || v.refused || !v.frames) return;
                                      const bool admitted = v.identified;
                                      // A line the frame reader rejects ends the link after this
                                      // chunk.
                                      if (!v.frames->OnLine(line)) ok = false;
                                      // Before admission the one record a link may send is its
                                      // identification, and a small one.
                                      if (!admitted && !v.identified && !v.refused &&
                                          (line[0] == kFrameMessageEnd || v.frames->buffered() > kMaxUnadmittedBytes))
                                        ok = false;
                                    });
    // Bytes still waiting for their line end are bounded the same way before admission.
    if (!v.identified && v.lines->buffered() > kMaxUnadmittedBytes) ok = false;
    if (!ok || !fits) {
      // An identified link is aborted directly; an unidentified one goes through CloseUnadmitted
      // so that it is counted as dropped.
      if (v.identified) {
        if (v.connected && v.socket) v.socket->abort();
      } else {
        CloseUnadmitted(connection);
      }
    }
  }
  v.reading = false;
}

void RemoteHost::sTCPDisconnected(int connection) {
  if (connection <= 0 || static_cast<std::size_t>(connection) >= viewers_.size()) return;
  TViewer& v = viewers_[connection];
  if (!v.connected) return;
  const bool was_identified = v.identified;
  // Only a link that never identified gives back one of its address's unidentified count.
  if (!was_identified) {
    AddressState& a = addresses_[v.address];
    if (a.unadmitted > 0) --a.unadmitted;
  }
  // Frees the link's token, so a reconnecting link can present it again.
  for (Token& t : tokens_)
    if (t.link == connection) t.link = 0;
  v.connected = false;
  v.identified = false;
  v.refused = false;
  v.missed = false;
  // Buttons and keys this link held down on the host are released.
  input_.ReleaseAll(connection);
  if (v.frames) v.frames->Reset();
  if (v.socket) {
    // Signals are cut before deleteLater, so late signals from this socket cannot reach a new link
    // with the same number.
    v.socket->disconnect(this);
    v.socket->deleteLater();
    v.socket = nullptr;
  }
  // Only the departure of an admitted viewer counts: a refused or dropped link must not end
  // a host started with "/CLOSE" before its viewer arrives.
  if (was_identified && sZeroUsers()) {
    // Nobody is served any more: what the used tokens were for is over.
    std::erase_if(tokens_, [](const Token& t) { return t.used; });
    if (capturing_) sInEncoder(false);
    emit lastViewerLeft();
  }
}

bool RemoteHost::sZeroUsers() const { return IdentifiedCount() == 0; }

bool RemoteHost::bOutStream(int connection) const {
  if (connection <= 0 || static_cast<std::size_t>(connection) >= viewers_.size()) return false;
  const TViewer& v = viewers_[connection];
  return v.connected && v.identified && v.socket && v.socket->state() == QAbstractSocket::ConnectedState;
}

void RemoteHost::Send(int connection, const Bytes& lines) {
  if (lines.empty()) return;
  TViewer& v = viewers_[connection];
  if (!v.connected || !v.socket || v.socket->state() != QAbstractSocket::ConnectedState) return;
  // A viewer that reads nothing while it keeps asking must not grow the host without bound.
  if (v.socket->bytesToWrite() > kMaxViewerBacklog) {
    v.socket->abort();
    return;
  }
  if (v.socket->write(lines.data(), static_cast<qint64>(lines.size())) < 0) v.socket->abort();
}

void RemoteHost::sOutStream(int connection, const TaggedRecord& record) { Send(connection, FrameRecord(record)); }

// Once the backlog exceeds kViewerWriteBound the viewer is marked missed and stays skipped until
// OnBytesWritten sees the backlog at or below half the bound.
bool RemoteHost::Behind(int connection) {
  TViewer& v = viewers_[connection];
  if (v.socket->bytesToWrite() <= kViewerWriteBound) return v.missed;
  v.missed = true;
  return true;
}

void RemoteHost::OnBytesWritten(int connection) {
  TViewer& v = viewers_[connection];
  if (!v.missed || !v.socket || v.socket->bytesToWrite() > kViewerWriteBound / 2) return;
  // Caught up: the viewer's picture holds rows of frames it never got all of, and a refresh
  // leaves out what is white now. The screen's description turns its picture white and makes it
  // ask for the whole screen; the pointer's shape it missed comes again.
  v.missed = false;
  // With no capture running there is no description to send; missed is still cleared.
  if (!capturing_) return;
  sOutStream(connection, capture_.ViewerParametersRecord());
  if (options_.cursor) {
    TaggedRecord style = TaggedRecord::WithMessage(kViewerCursorStyle);
    style.AddInteger(kTagCursorIndex, CursorIndex(last_cursor_reported_));
    sOutStream(connection, style);
  }
}

void RemoteHost::SendAll(const Bytes& lines, bool skip_when_behind) {
  for (std::size_t i = 1; i < viewers_.size(); ++i) {
    const int c = static_cast<int>(i);
    if (bOutStream(c) && !(skip_when_behind && Behind(c))) Send(c, lines);
  }
}

// The update is framed at most once, and only when at least one viewer is neither closed nor
// behind.
void RemoteHost::sOutStreamImageAll(ByteView update) {
  // Packed once, when the first viewer takes it: every viewer gets the same lines.
  std::optional<Bytes> lines;
  for (std::size_t i = 1; i < viewers_.size(); ++i) {
    const int c = static_cast<int>(i);
    if (!bOutStream(c) || Behind(c)) continue;
    if (!lines) lines = framer_.Frame(update);
    Send(c, *lines);
  }
}

void RemoteHost::sOutViewerFlushAll() { SendAll(FrameFlushLines()); }

void RemoteHost::sOutViewerRepaintAll() { SendAll(FrameRecord(TaggedRecord::WithMessage(kViewerRepaint))); }

// The description goes even to viewers that are behind, since it is what resets their picture
// after a display change.
void RemoteHost::sOutViewerParametersAll() { SendAll(FrameRecord(capture_.ViewerParametersRecord()), false); }

void RemoteHost::sOutViewerCursorStyleAll(const std::string& handle) {
  TaggedRecord r = TaggedRecord::WithMessage(kViewerCursorStyle);
  r.AddInteger(kTagCursorIndex, CursorIndex(handle));
  SendAll(FrameRecord(r));
}

void RemoteHost::sOutViewerCursorPosAll(std::int32_t x, std::int32_t y, const std::string& handle) {
  TaggedRecord r = TaggedRecord::WithMessage(kViewerCursorPos);
  r.AddInteger(kTagPosX, x).AddInteger(kTagPosY, y).AddInteger(kTagCursorIndex, CursorIndex(handle));
  SendAll(FrameRecord(r));
}

void RemoteHost::sOutViewerFocusRectAll(const Rect& rect, bool exit) {
  TaggedRecord r = TaggedRecord::WithMessage(kViewerFocusRect);
  AddRect(r, kTagFocusRect, rect);
  AddByte(r, kTagFocusExit, exit ? 1 : 0);
  SendAll(FrameRecord(r));
}

void RemoteHost::sOutViewerMessage(const std::string& text, int connection) {
  if (connection <= 0 || static_cast<std::size_t>(connection) >= viewers_.size()) return;
  TaggedRecord r = TaggedRecord::WithMessage(kViewerMessage);
  r.AddString(kTagMessageText, text);
  sOutStream(connection, r);
}

void RemoteHost::sOutViewerClose(int connection) {
  if (connection <= 0 || static_cast<std::size_t>(connection) >= viewers_.size()) return;
  sOutStream(connection, TaggedRecord::WithMessage(kViewerClose));
}

// Identification is taken from any link; every other record needs an identified link and is
// ignored without a reply otherwise.
void RemoteHost::sDispatch(int connection, Bytes record) {
  const LinkFields f = LinkFields::Read(record, true);
  TViewer& v = viewers_[connection];
  if (f.number() == kViewerIdentify) {
    sInViewerIdentify(connection, f);
    return;
  }
  // Everything else only from a viewer that presented its token.
  if (!v.identified) return;
  switch (f.number()) {
    case kMousePos:
      if (options_.mouse_locked) return;
      // Pending image updates are flushed before the pointer moves.
      sOutViewerFlushAll();
      input_.MoveTo(f.Integer(kTagPosX), f.Integer(kTagPosY));
      // Forwarded to the service only on the logon desktop, without queuing a whole-screen refresh
      // for a pointer move.
      sOutStreamService(record, true, false);
      return;
    case kMouseDown:
    case kMouseUp:
      if (options_.mouse_locked) return;
      input_.Mouse(connection, f.Byte(kTagMouseButton), f.Byte(kTagShiftState), f.number() == kMouseDown);
      sOutStreamService(record, true, true);
      return;
    case kMouseDelta:
      return;  // read; no action
    case kKeyDown:
      if (options_.keyboard_locked) return;
      input_.KeyDown(connection, f.Integer(kTagKeyCode), f.Byte(kTagKeyShiftState));
      sOutStreamService(record, true, true);
      return;
    case kKeyUp:
      if (options_.keyboard_locked) return;
      input_.KeyUp(connection, f.Integer(kTagKeyCode), f.Byte(kTagKeyShiftState));
      sOutStreamService(record, true, true);
      return;
    case kViewerParameters:
      sInViewerParameters(connection);
      return;
    case kSetEncoding: {
      const std::int32_t e = f.Integer(kTagScreenEncoding);
      // An encoding outside kEncodingRLE to kEncodingPixel4 becomes kEncodingPixel4, and the whole
      // screen is refreshed in the new encoding.
      capture_.SetEncoding(e >= kEncodingRLE && e <= kEncodingPixel4 ? e : kEncodingPixel4);
      sInRefresh();
      return;
    }
    case kClipboardCopy:
      sInClipboardCopy(connection);
      return;
    case kClipboardPaste:
      sInClipboardPaste(f);
      return;
    case kRefresh:
      sInRefresh();
      return;
    case kEncoderEnable:
      sInEncoder(true);
      return;
    case kEncoderDisable:
      sInEncoder(false);
      return;
    case kCtrlAltDel:
      // Only the logon-desktop service can act on it; a host without one ignores it.
      sOutStreamService(record, false, true);
      return;
    default:
      return;
  }
}

// Passes a viewer's record to the service when one is set. A logon-only record also needs the
// logon desktop and starts the winlogon_ timer, which repaints the screen every 500 ms while that
// desktop lasts.
void RemoteHost::sOutStreamService(const Bytes& record, bool logon_only, bool refresh) {
  if (!options_.service) return;
  if (logon_only) {
    if (!options_.logon_desktop || !options_.logon_desktop()) return;
    if (!winlogon_.isActive()) winlogon_.start();
  }
  options_.service(record);
  if (refresh) capture_.ring().sDeferImage(capture_.ring().WholeScreen());
}

void RemoteHost::sInViewerIdentify(int connection, const LinkFields& f) {
  TViewer& v = viewers_[connection];
  const Bytes password = f.String(kTagViewerPassword);
  // A link that has already identified identifies again without a token check; only its name is
  // replaced.
  bool admitted = v.identified;
  if (!admitted) {
    const auto now = Clock::now();
    // Expired unused tokens are removed first, so they can never admit a link.
    std::erase_if(tokens_, [&](const Token& t) { return !t.used && t.expires <= now; });
    for (Token& t : tokens_) {
      // A member whose link dropped comes back with its token while the others are still
      // served; two links never share one.
      if (SecretsEqual(t.text, password) && t.link == 0) {
        t.used = true;
        t.link = connection;
        admitted = true;
        break;
      }
    }
  }
  if (!admitted) {
    Refuse(connection);
    return;
  }
  v.ViewerName = f.String(kTagViewerName);
  v.identified = true;
  sOutStream(connection, TaggedRecord::WithMessage(kViewerApproved));
}

// With a delay of 1000 ms, three refusals from one address at the same moment are answered at 0,
// 1000 and 2000 ms. Only the first is logged at once; the rest are counted for FlushSecurityLog.
void RemoteHost::Refuse(int connection) {
  TViewer& v = viewers_[connection];
  if (!v.socket) return;
  v.refused = true;
  // Refusals of one address are answered one delay apart, and only its first is logged at
  // once: a flood of guesses costs the guesser time and the log one line per period.
  AddressState& a = addresses_[v.address];
  const Clock::time_point now = Clock::now();
  const Clock::time_point at = std::max(now, a.next_refusal);
  a.next_refusal = at + std::chrono::milliseconds(options_.refusal_delay_ms);
  if (!a.logged) {
    a.logged = true;
    if (options_.log) options_.log("Security: viewer without a valid token refused from " + v.address);
  } else {
    ++a.refused;
  }
  if (!security_log_.isActive()) security_log_.start();
  QTcpSocket* socket = v.socket;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
  // The socket is the context and is compared again, so nothing happens if the link went or its
  // number was reused before the delay ended.
  QTimer::singleShot(wait, socket, [this, connection, socket] {
    if (viewers_[connection].socket != socket) return;
    emit viewerRefused(connection);
    socket->abort();
  });
}

void RemoteHost::sInViewerParameters(int connection) {
  sPrepareServerHost(connection);
  sOutStream(connection, capture_.ViewerParametersRecord());
}

void RemoteHost::sPrepareServerHost(int connection) {
  capture_.sInitParameters();
  // The background is handled only on the first parameters request in the host's lifetime.
  if (first_request_) {
    first_request_ = false;
    sDisableBackground();
  }
  emit viewerWatching(QString::fromStdString(viewers_[connection].ViewerName));
}

void RemoteHost::sDisableBackground() {
  if (!background_) return;
  background_->CloseScreenSaver();
  // The wallpaper is saved and removed once and only if one is set; the destructor restores it.
  if (options_.keep_wallpaper || background_removed_) return;
  saved_wallpaper_ = background_->Wallpaper();
  if (!saved_wallpaper_.empty()) {
    background_->ClearWallpaper();
    background_removed_ = true;
  }
}

void RemoteHost::sEnableBackground() {
  if (!background_ || !background_removed_) return;
  background_->RestoreWallpaper(saved_wallpaper_);
  background_removed_ = false;
}

// Turning on sets the hook once per enabling, makes bitmaps if needed, starts the encoder and
// pointer timers and queues a full refresh. Turning off undoes the hook request, stops every
// capture timer and empties the ring, so stale rectangles do not replay on the next start.
void RemoteHost::sInEncoder(bool on) {
  if (on) {
    if (!hook_requested_) {
      hook_requested_ = true;
      hook_active_ = hook_.SetHook();
      if (!hook_active_) Log("hook not available", "sEnableHook");
    }
    capturing_ = true;
    if (!capture_.HasBitmaps()) capture_.sInitParameters();
    encoder_.start();
    sInRefresh();
    if (options_.timer_ms > 0) refresh_.start(options_.timer_ms);
    if (options_.cursor) pointer_.start();
    return;
  }
  if (hook_requested_) {
    // hook_requested_ is cleared even when UnSetHook fails; hook_active_ then stays true.
    if (hook_active_ && hook_.UnSetHook()) hook_active_ = false;
    hook_requested_ = false;
  }
  capturing_ = false;
  encoder_.stop();
  refresh_.stop();
  pointer_.stop();
  capture_.ring().Clear();
  if (!closing_) capture_.ShrinkBitmaps();
}

void RemoteHost::sInRefresh() {
  if (!capture_.HasBitmaps() && capturing_) capture_.sInitParameters();
  capture_.sInRefresh();
}

// Runs every 25 ms while capturing. At most 64 rectangles per tick, so at most 2560 a second; each
// is sent, with a repaint when the capture reports a change and then a flush, before the next is
// taken.
void RemoteHost::DrainRing() {
  hook_.Pump();
  // One rectangle at a time, each sent before the next is taken; a bounded batch per tick
  // keeps the connections served while the screen changes fast.
  for (int i = 0; i < 64 && capturing_ && !closing_; ++i) {
    const auto r = capture_.ring().Take();
    if (!r) break;
    HostCapture::Result result = capture_.sOutImageBlock(*r);
    // A block that could not be copied sends nothing, not even a flush.
    if (!result.copied) continue;
    if (!result.update.empty()) sOutStreamImageAll(result.update);
    if (result.changed) sOutViewerRepaintAll();
    sOutViewerFlushAll();
  }
}

void RemoteHost::OnHookRect(const Rect& r) {
  if (!capturing_ || !(r.left < r.right && r.top <= r.bottom)) return;
  capture_.ring().sDeferImage(r);
}

void RemoteHost::OnDisplayChange() {
  capture_.sInitParameters();
  sOutViewerParametersAll();
}

// The reported shape is kept for later position records and for viewers that catch up; a shape
// equal to the last one sent is not repeated.
void RemoteHost::OnCursorStyle(const std::string& handle) {
  last_cursor_reported_ = handle;
  if (handle == last_cursor_sent_) return;
  last_cursor_sent_ = handle;
  sOutViewerCursorStyleAll(handle);
}

void RemoteHost::OnMouseMove(std::int32_t x, std::int32_t y) {
  if (!options_.cursor || (x == last_x_ && y == last_y_)) return;
  last_x_ = x;
  last_y_ = y;
  sOutViewerCursorPosAll(x, y, last_cursor_reported_);
}

void RemoteHost::OnMoveSize(const Rect& r, bool exit) {
  // When windows are dragged with their contents, the picture already shows the move, so no
  // outline is sent.
  if (hook_.DragFullWindows()) return;
  sOutViewerFocusRectAll(r, exit);
}

// A busy clipboard is tried again for a little over three seconds, from the event loop: the
// link's reader that asked must not wait while links come and go.
void RemoteHost::sInClipboardCopy(int connection, int tries) {
  if (!clipboard_ || !bOutStream(connection)) return;
  const std::optional<Bytes> text = clipboard_->ReadText();
  if (text) {
    sOutStream(connection, ClipboardRecord(kClipboardCopy, *text));
    return;
  }
  if (tries >= kClipboardTries) return;
  // The same link, not one that took its number meanwhile.
  const QPointer<QTcpSocket> asked = viewers_[connection].socket;
  QTimer::singleShot(kClipboardRetryMs, this, [this, connection, tries, asked] {
    if (!asked.isNull() && static_cast<std::size_t>(connection) < viewers_.size() && viewers_[connection].socket == asked)
      sInClipboardCopy(connection, tries + 1);
  });
}

void RemoteHost::sInClipboardPaste(const LinkFields& f) { PasteText(f.String(kTagClipboardText), 0); }

// Stops on success, when the host is closing, or after kClipboardTries retries; the text is copied
// into each retry.
void RemoteHost::PasteText(const Bytes& text, int tries) {
  if (!clipboard_ || closing_ || clipboard_->WriteText(text) || tries >= kClipboardTries) return;
  QTimer::singleShot(kClipboardRetryMs, this, [this, text, tries] { PasteText(text, tries + 1); });
}

}  // namespace tavrel::remote
