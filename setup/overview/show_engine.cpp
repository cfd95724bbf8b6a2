/*
 * Keeps the show's panel contents and drives its scripts. Elements (pictures, text labels,
 * buttons) and sprites are created as children of the panel and held in two string-keyed maps
 * through QPointer, so a widget deleted elsewhere reads as null. Every place, size and font a
 * script gives is in the show's coordinates and passes through Scaled before it reaches Qt.
 * Scripts are ShowTask coroutines: Run starts one up to its first Pause, the Pause awaiter hands
 * its handle to ResumeAfter, the single-shot pause_timer_ resumes it through OnPauseEnded, and
 * AfterResume then drops it or reports its end. The resuming_ and cancel_pending_ flags hold back
 * any Cancel or Run asked while a frame runs until that frame has suspended.
 */
#include "setup/overview/show_engine.h"

#include <QApplication>
#include <QBitmap>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QGraphicsDropShadowEffect>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

#include <exception>

#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "setup/overview/glide.h"

namespace tavrel::setup {
namespace {

// A text label drawn smoothly; the raised kind lights its top left edge and shades the other.
class ShowLabel final : public QWidget {
 public:
  // Keeps its own copies of the text and colour; the font goes to the widget, so the painter in
  // paintEvent picks it up.
  ShowLabel(QWidget* parent, QString text, QColor colour, QFont font, bool raised, bool wrap)
      : QWidget(parent), text_(std::move(text)), colour_(std::move(colour)), raised_(raised), wrap_(wrap) {
    setFont(font);
    // Mouse events pass through to the widgets below, so a label over a button or picture never
    // takes its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The widget draws its text itself, so the text is also given as the accessible name.
    setAccessibleName(text_);
  }
  const QString& text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int flags = Qt::AlignLeft | Qt::AlignTop | (wrap_ ? Qt::TextWordWrap : 0);
    // Two pixels are kept free at each side, so the copies shifted one pixel left and two pixels
    // right stay inside the widget horizontally.
    const QRect area = rect().adjusted(2, 0, -2, 0);
    // Raised text is drawn three times: translucent white one pixel up and left, translucent black
    // two pixels down and right, then the real colour on top, so the light and shade show only at
    // the edges.
    if (raised_) {
      painter.setPen(QColor(255, 255, 255, 170));
      painter.drawText(area.translated(-1, -1), flags, text_);
      painter.setPen(QColor(0, 0, 0, 170));
      painter.drawText(area.translated(2, 2), flags, text_);
    }
    painter.setPen(colour_);
    painter.drawText(area, flags, text_);
  }

 private:
  QString text_;
  QColor colour_;
  bool raised_;
  bool wrap_;
};

// A picture that tells where the mouse is over the panel, in the show's coordinates, in the
// window's caption.
class ShowPicture final : public QLabel {
 public:
  // Mouse tracking delivers move events without a button held, so the caption follows the pointer.
  ShowPicture(QWidget* panel, double scale) : QLabel(panel), scale_(scale) { setMouseTracking(true); }

 protected:
  void mouseMoveEvent(QMouseEvent* event) override {
    // mapToParent gives the point in panel pixels, and dividing by the scale gives the show's
    // coordinates back: panel point (400, 300) at scale 0.5 reads 800,600.
    const QPointF at = QPointF(mapToParent(event->position().toPoint())) / scale_;
    window()->setWindowTitle(QStringLiteral("%1,%2").arg(qRound(at.x())).arg(qRound(at.y())));
    QLabel::mouseMoveEvent(event);
  }

 private:
  double scale_;
};

// Returns a null pixmap when the file is missing or unreadable, including the empty path Resolve
// gives for an unknown name; callers then size the widget 0x0.
QPixmap LoadPicture(const QString& path, bool transparent) {
  QImage image(path);
  if (image.isNull()) return {};
  QPixmap pixmap = QPixmap::fromImage(image);
  if (transparent) {
    // The colour of the bottom left pixel is the transparent one, as bitmaps have it.
    const QColor key = image.pixelColor(0, image.height() - 1);
    // With MaskInColor, every pixel of the key colour becomes transparent and all others stay
    // opaque.
    pixmap.setMask(pixmap.createMaskFromColor(key, Qt::MaskInColor));
  }
  return pixmap;
}

}  // namespace

ShowEngine::ShowEngine(QWidget* panel, LogWriter& log) : panel_(panel), log_(log) {
  // Single-shot, so each pause fires once and ResumeAfter restarts it for the next.
  pause_timer_.setSingleShot(true);
  // The timer is the connection's context, so the connection ends with the engine.
  QObject::connect(&pause_timer_, &QTimer::timeout, &pause_timer_, [this] { OnPauseEnded(); });
}

ShowEngine::~ShowEngine() {
  // The script's frame and both sprite groups go before the sound wait below.
  Cancel();
  DeleteSprites(kGroupStep);
  DeleteSprites(kGroupMouse);
  // Qt's sample cache deadlocks at exit when an effect goes while its sample still loads.
  if (sound_ && sound_->status() == QSoundEffect::Loading) {
    // Waits in a local loop until the sound leaves Loading or five seconds pass; the status is
    // checked again after connecting, so a load that ended before the connection does not cost the
    // full timeout.
    QEventLoop loop;
    QObject::connect(sound_.get(), &QSoundEffect::statusChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    if (sound_->status() == QSoundEffect::Loading) loop.exec();
  }
}

void ShowEngine::Log(std::string_view text) { log_.cWriteLog(text); }

// Rounds to the nearest pixel: at scale 0.75 a length of 70 gives 52.5, which qRound makes 53.
int ShowEngine::Scaled(int length) const { return qRound(length * scale_); }

// Each element gets a fresh unique id string as its key.
QString ShowEngine::NewKey() const { return QString::fromStdString(CreateUniqueID()); }

// Trims the name, then tries in order: an absolute path, returned as given without checking that
// it exists; the name under the folder set by SetFolder; the name relative to the working
// directory; the built-in resource copy under :/overview/. Returns an empty string when none
// exists.
QString ShowEngine::Resolve(const QString& file) const {
  const QString name = file.trimmed();
  if (QFileInfo(name).isAbsolute()) return name;
  if (!folder_.isEmpty() && QFileInfo::exists(folder_ + u'/' + name)) return folder_ + u'/' + name;
  if (QFileInfo::exists(name)) return name;
  const QString built_in = QStringLiteral(":/overview/") + name;
  return QFile::exists(built_in) ? built_in : QString();
}

ShowEngine::Sound ShowEngine::PlayWAV(const QString& file) {
  try {
    // The word BEEP, in any case and with surrounding spaces, plays the system beep instead of a
    // file.
    if (file.trimmed().toUpper() == QStringLiteral("BEEP")) {
      QApplication::beep();
      return Sound::kBeep;
    }
    const QString path = Resolve(file);
    if (path.isEmpty()) return Sound::kMissing;
    // A sound still loading counts as playing: replacing it would free it mid-load.
    if (sound_ && (sound_->isPlaying() || sound_->status() == QSoundEffect::Loading)) return Sound::kDropped;
    // Only one effect exists at a time; assigning frees the previous one, which by now has
    // finished.
    sound_ = std::make_unique<QSoundEffect>();
    // Resource paths start with ':' and become qrc URLs: ':/overview/click1.wav' becomes
    // 'qrc:/overview/click1.wav'.
    sound_->setSource(path.startsWith(u':') ? QUrl(QStringLiteral("qrc") + path) : QUrl::fromLocalFile(path));
    sound_->play();
    return Sound::kPlaying;
  } catch (const std::exception& e) {
    Log(ExceptionText(e.what(), "PlayWAV"));
  }
  // Reached only after an exception has been caught and logged.
  return Sound::kMissing;
}

QString ShowEngine::AddPicture(const QString& file, int left, int top) {
  // The key is made before the try, so it is returned even when an exception stopped the picture
  // from being registered; Element then gives null for it.
  const QString key = NewKey();
  try {
    auto* picture = new ShowPicture(panel_, scale_);
    const QPixmap pixmap = LoadPicture(Resolve(file), false);
    picture->setPixmap(pixmap);
    // Scaled contents make the pixmap fill the scaled geometry set next.
    picture->setScaledContents(true);
    picture->setGeometry(Scaled(left), Scaled(top), Scaled(pixmap.width()), Scaled(pixmap.height()));
    // The object name is the file's base name, e.g. IClient2 for IClient2.jpg.
    picture->setObjectName(QFileInfo(file).completeBaseName());
    picture->show();
    elements_[key] = {ElementKind::kPicture, picture};
  } catch (const std::exception& e) {
    Log(ExceptionText(e.what(), "AddPicture"));
  }
  return key;
}

// Both go through AddPicture; QImage recognises the format from the file itself.
QString ShowEngine::AddBMP(const QString& file, int left, int top) { return AddPicture(file, left, top); }
QString ShowEngine::AddJPEG(const QString& file, int left, int top) { return AddPicture(file, left, top); }

QString ShowEngine::AddText(const QString& text, int left, int top, const QColor& colour, int size, int height,
                            int width, bool bold, bool word_wrap, bool raised, ElementKind kind) {
  QFont font = panel_->font();
  // The point size is scaled like every length, so the text keeps its place in the layout at any
  // scale.
  font.setPointSizeF(size * scale_);
  font.setBold(bold);
  const QPoint at(Scaled(left), Scaled(top));
  // A width of 0 or less runs the label to 10 show units short of the window's right edge: in an
  // 800-pixel window at scale 1, with the label's left edge 24 pixels from the window's left, 800
  // - 10 - 24 = 766.
  const int w = width > 0 ? Scaled(width)
                          : panel_->window()->width() - Scaled(10) - panel_->mapTo(panel_->window(), at).x();
  auto* label = new ShowLabel(panel_, text, colour, font, raised, word_wrap);
  label->setGeometry(at.x(), at.y(), w, Scaled(height));
  label->show();
  const QString key = NewKey();
  elements_[key] = {kind, label};
  return key;
}

QString ShowEngine::AddText3D(const QString& text, int left, int top, const QColor& colour, int size, int height,
                              int width, bool bold, bool word_wrap) {
  return AddText(text, left, top, colour, size, height, width, bold, word_wrap, true, ElementKind::kText3D);
}

QString ShowEngine::AddTextSmooth(const QString& text, int left, int top, const QColor& colour, int size, int height,
                                  int width, bool bold, bool word_wrap) {
  return AddText(text, left, top, colour, size, height, width, bold, word_wrap, false, ElementKind::kTextSmooth);
}

QString ShowEngine::AddButton(const QString& caption, int left, int top, const QColor& border, const QColor& fill,
                              int action) {
  auto* button = new QPushButton(caption, panel_);
  button->setObjectName(QStringLiteral("B%1").arg(action));
  // Every button has the same size, 70 by 27 in show units, whatever its caption.
  button->setGeometry(Scaled(left), Scaled(top), Scaled(70), Scaled(27));
  button->setCursor(Qt::PointingHandCursor);
  QFont font = panel_->font();
  font.setPointSizeF(10 * scale_);
  font.setBold(true);
  button->setFont(font);
  // The fill colour is the background and the border colour the frame; the text takes the panel's
  // WindowText colour. Focus shows a dotted frame in that colour, and a press shifts the caption 2
  // pixels.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 2px solid %2; color: %3; }"
                                       "QPushButton:focus { border: 2px dotted %3; }"
                                       "QPushButton:pressed { padding-left: 2px; padding-top: 2px; }")
                            .arg(fill.name(), border.name(), panel_->palette().color(QPalette::WindowText).name()));
  auto* shadow = new QGraphicsDropShadowEffect(button);
  shadow->setOffset(3 * scale_, 3 * scale_);
  // A blur radius of 0 gives a hard shadow, offset 3 show units down and right.
  shadow->setBlurRadius(0);
  shadow->setColor(QColor(0, 0, 0, 140));
  button->setGraphicsEffect(shadow);
  // The handler may delete this very button (ShowStep clears all elements), which is why
  // DeleteElement defers its deletion.
  QObject::connect(button, &QPushButton::clicked, panel_, [this, action] {
    PlayWAV(QStringLiteral("click1.wav"));
    if (on_action_) on_action_(action);
  });
  button->show();
  const QString key = NewKey();
  elements_[key] = {ElementKind::kButton, button};
  return key;
}

QWidget* ShowEngine::Element(const QString& key) const {
  const auto it = elements_.find(key);
  // Null both for an unknown key and for a widget that has already been deleted.
  return it == elements_.end() ? nullptr : it->second.control.data();
}

// at throws std::out_of_range for an unknown key.
ElementKind ShowEngine::KindOf(const QString& key) const { return elements_.at(key).kind; }

void ShowEngine::DeleteElement(const QString& key) {
  const auto it = elements_.find(key);
  if (it == elements_.end()) return;
  // A button deletes the elements from inside its own click.
  if (it->second.control) {
    // Hidden at once, so it disappears before the deferred deletion runs.
    it->second.control->hide();
    it->second.control->deleteLater();
  }
  elements_.erase(it);
}

// Removes the last key each time until the map is empty.
void ShowEngine::DeleteElements() {
  while (!elements_.empty()) DeleteElement(std::prev(elements_.end())->first);
}

QLabel* ShowEngine::AddSprite(const QString& key, const QString& file, int group, bool transparent) {
  // A key already present returns its sprite unchanged; the file, group and transparency of the
  // repeated call are ignored.
  if (QLabel* found = SearchSprite(key)) return found;
  auto* image = new QLabel(panel_);
  image->setObjectName(key);
  image->setAttribute(Qt::WA_TransparentForMouseEvents);
  image->setScaledContents(true);
  // Stays hidden until MoveSprite first places it.
  image->hide();
  const QString extension = QFileInfo(file).suffix().toUpper();
  // Only the suffixes BMP and JPG load a picture; any other leaves an empty, unsized label.
  if (extension == QStringLiteral("BMP") || extension == QStringLiteral("JPG")) {
    const QPixmap pixmap = LoadPicture(Resolve(file), transparent && extension == QStringLiteral("BMP"));
    image->setPixmap(pixmap);
    image->resize(Scaled(pixmap.width()), Scaled(pixmap.height()));
  }
  sprites_[key] = {group, image};
  return image;
}

QLabel* ShowEngine::SearchSprite(const QString& key) const {
  const auto it = sprites_.find(key);
  return it == sprites_.end() ? nullptr : it->second.image.data();
}

void ShowEngine::DeleteSprite(const QString& key) {
  const auto it = sprites_.find(key);
  if (it == sprites_.end()) return;
  // Deleted at once, unlike elements; a pointer already cleared by QPointer makes this delete a
  // no-op.
  delete it->second.image.data();
  sprites_.erase(it);
}

void ShowEngine::DeleteSprites(int group) {
  for (auto it = sprites_.begin(); it != sprites_.end();) {
    if (it->second.group == group) {
      delete it->second.image.data();
      // erase returns the next iterator, so the loop goes on without touching the erased one.
      it = sprites_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ShowEngine::sprite_count(int group) const {
  std::size_t n = 0;
  for (const auto& [key, sprite] : sprites_) n += sprite.group == group ? 1 : 0;
  return n;
}

void ShowEngine::SpriteBringToFront(const QString& key) {
  // raise and lower reorder the sprite among all the panel's children, elements included.
  if (QLabel* s = SearchSprite(key)) s->raise();
}

void ShowEngine::SpriteSendToBack(const QString& key) {
  if (QLabel* s = SearchSprite(key)) s->lower();
}

void ShowEngine::MoveSprite(const QString& key, int x, int y) {
  QLabel* sprite = SearchSprite(key);
  if (sprite == nullptr) return;
  // The first move shows a sprite that AddSprite left hidden.
  if (!sprite->isVisible()) sprite->show();
  sprite->move(Scaled(x), Scaled(y));
  // Repainted now rather than on the next event-loop turn, so each glide step is drawn before its
  // pause.
  sprite->repaint();
}

// The key is taken by value because the coroutine outlives its caller's arguments.
ShowTask ShowEngine::MoveSpriteTo(QString key, int start_x, int start_y, int end_x, int end_y, int delay, int step) {
  std::vector<GlidePoint> path;
  try {
    // When GlidePath throws, the path stays empty and the task ends without moving anything.
    path = GlidePath(start_x, start_y, end_x, end_y, step);
  } catch (const std::exception& e) {
    Log(ExceptionText(e.what(), "MoveSpriteTo"));
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    try {
      MoveSprite(key, path[i].x, path[i].y);
    } catch (const std::exception& e) {
      Log(ExceptionText(e.what(), "MoveSpriteTo"));
      co_return;
    }
    // No pause follows the last point, so the awaiting script goes on right after the final move.
    if (i + 1 < path.size()) co_await Pause(delay);
  }
}

// Sends the sprite behind the other children for 100 ms, then brings it forward, with a click
// before and after.
ShowTask ShowEngine::FlashSprite(QString key) {
  PlayWAV(QStringLiteral("click2.wav"));
  SpriteSendToBack(key);
  panel_->repaint();
  co_await Pause(100);
  SpriteBringToFront(key);
  panel_->repaint();
  co_await Pause(100);
  PlayWAV(QStringLiteral("click2.wav"));
}

void ShowEngine::Stop() {
  // Permanent: Run starts nothing afterwards and ResumeAfter starts no more timers.
  stopped_ = true;
  Cancel();
}

void ShowEngine::Run(ShowTask script, std::function<void(std::exception_ptr)> ended) {
  // The old frame is running now, so Cancel only flags it; the new script starts on a later
  // event-loop turn, after the old frame has suspended and AfterResume has dropped it. The
  // shared_ptr lets the timer's functor carry the move-only task, and the timer as context drops
  // the functor with the engine.
  if (resuming_) {
    // Asked from inside the script in progress, whose frame must not go while it runs.
    Cancel();
    auto later = std::make_shared<ShowTask>(std::move(script));
    QTimer::singleShot(0, &pause_timer_, [this, later, ended = std::move(ended)]() mutable {
      Run(std::move(*later), std::move(ended));
    });
    return;
  }
  Cancel();
  // After Stop nothing starts, and ended is not called.
  if (stopped_) return;
  script_ = std::move(script);
  script_ended_ = std::move(ended);
  // Marks the frame as running, so a Cancel or Run from inside it is held back.
  resuming_ = true;
  script_.Start();
  resuming_ = false;
  AfterResume();
}

void ShowEngine::Cancel() {
  if (resuming_) {
    // Its frame runs now: dropped once it has paused.
    cancel_pending_ = true;
    return;
  }
  // The timer stops first so no OnPauseEnded fires; the handle is cleared before the task is
  // destroyed so nothing can resume a freed frame; ended is cleared so a cancelled script never
  // reports.
  pause_timer_.stop();
  paused_ = {};
  script_ended_ = nullptr;
  script_ = ShowTask();
}

void ShowEngine::ResumeAfter(int ms, std::coroutine_handle<> script) {
  // Kept even when no timer starts, so Cancel can still clear it.
  paused_ = script;
  if (cancel_pending_ || stopped_) return;
  // A pause of nothing still lets the window paint and take its clicks.
  pause_timer_.start(std::max(0, static_cast<int>(ms * pace_)));
}

void ShowEngine::OnPauseEnded() {
  // Cleared before resuming, so a new Pause inside the frame can store the handle again.
  const std::coroutine_handle<> script = std::exchange(paused_, {});
  if (!script) return;
  resuming_ = true;
  script.resume();
  resuming_ = false;
  AfterResume();
}

void ShowEngine::AfterResume() {
  if (std::exchange(cancel_pending_, false)) {
    Cancel();
    return;
  }
  // The script is only paused, so there is nothing to report yet.
  if (!script_.done()) return;
  const std::exception_ptr error = script_.error();
  // ended is taken out and script_ reset before the call, so ended may itself start a new Run.
  auto ended = std::exchange(script_ended_, nullptr);
  script_ = ShowTask();
  if (ended) ended(error);
}

}  // namespace tavrel::setup
