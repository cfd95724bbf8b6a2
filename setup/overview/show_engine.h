#pragma once
// The overview show's engine: the element registry (pictures, labels, buttons placed on the
// panel), the sprite registry (images that move over it), sounds and the script's pauses.
#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include "setup/overview/show_task.h"

class QLabel;
class QSoundEffect;

namespace tavrel {
class LogWriter;
}

namespace tavrel::setup {

enum class ElementKind { kPicture = 102, kText3D = 103, kTextSmooth = 104, kButton = 105 };

// The action codes of the show's buttons.
enum ShowAction { kActionNext = 100, kActionBack = 101, kActionReplay = 102, kActionFinish = 103, kActionPrint = 104 };

inline constexpr int kGroupMouse = 100;
inline constexpr int kGroupStep = 101;

class ShowEngine {
 public:
  enum class Sound { kBeep, kPlaying, kDropped, kMissing };

  // `panel` holds every element and sprite; `log` takes the errors.
  ShowEngine(QWidget* panel, LogWriter& log);
  ~ShowEngine();

  // Where relative file names resolve; the built-in copies answer for files not found there.
  void SetFolder(QString folder) { folder_ = std::move(folder); }
  // Scales every pause and glide delay (1 in the show; tests run faster).
  void SetPace(double pace) { pace_ = pace; }
  // Draws the panel at this size (1 for the show's own pixels): every place, size and font of the
  // scripts, which keep the show's coordinates.
  void SetScale(double scale) { scale_ = scale; }
  double scale() const { return scale_; }
  // Ends the show: the script in progress ends where it waits and none runs any more.
  void Stop();
  bool stopped() const { return stopped_; }
  // Plays `script` in place of the one in progress: up to its first pause now, the rest from the
  // engine's timer. `ended` is called when it has run to its end (with its error, if any), never
  // when it was ended early.
  void Run(ShowTask script, std::function<void(std::exception_ptr)> ended = {});
  // Ends the script in progress where it waits.
  void Cancel();
  bool script_running() const { return !script_.done(); }
  void SetActionHandler(std::function<void(int)> handler) { on_action_ = std::move(handler); }

  QString Resolve(const QString& file) const;
  Sound PlayWAV(const QString& file);

  // Elements.
  QString AddBMP(const QString& file, int left, int top);
  QString AddJPEG(const QString& file, int left, int top);
  QString AddText3D(const QString& text, int left, int top, const QColor& colour, int size, int height, int width,
                    bool bold = true, bool word_wrap = false);
  QString AddTextSmooth(const QString& text, int left, int top, const QColor& colour, int size, int height,
                        int width, bool bold = false, bool word_wrap = false);
  QString AddButton(const QString& caption, int left, int top, const QColor& border, const QColor& fill, int action);
  QWidget* Element(const QString& key) const;
  ElementKind KindOf(const QString& key) const;
  void DeleteElement(const QString& key);
  void DeleteElements();
  std::size_t element_count() const { return elements_.size(); }

  // Sprites.
  QLabel* AddSprite(const QString& key, const QString& file, int group, bool transparent);
  QLabel* SearchSprite(const QString& key) const;
  void DeleteSprite(const QString& key);
  void DeleteSprites(int group);
  std::size_t sprite_count(int group) const;
  void SpriteBringToFront(const QString& key);
  void SpriteSendToBack(const QString& key);
  void MoveSprite(const QString& key, int x, int y);
  ShowTask MoveSpriteTo(QString key, int start_x, int start_y, int end_x, int end_y, int delay, int step);
  ShowTask FlashSprite(QString key);

  // `co_await Pause(ms)` in a script: the script goes on from the engine's timer.
  auto Pause(int ms) {
    struct Wait {
      ShowEngine& engine;
      int ms;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> script) { engine.ResumeAfter(ms, script); }
      void await_resume() const noexcept {}
    };
    return Wait{*this, ms};
  }
  void Log(std::string_view text);

 private:
  struct ElementEntry {
    ElementKind kind;
    QPointer<QWidget> control;
  };
  struct SpriteEntry {
    int group = 0;
    QPointer<QLabel> image;
  };
  QString AddPicture(const QString& file, int left, int top);
  QString AddText(const QString& text, int left, int top, const QColor& colour, int size, int height, int width,
                  bool bold, bool word_wrap, bool raised, ElementKind kind);
  QString NewKey() const;
  // A length of the show on the panel as drawn.
  int Scaled(int length) const;
  void ResumeAfter(int ms, std::coroutine_handle<> script);
  void OnPauseEnded();
  // After the script ran up to a pause or its end: drops it when ended meanwhile or done.
  void AfterResume();

  QWidget* panel_;
  LogWriter& log_;
  QString folder_;
  double pace_ = 1.0;
  double scale_ = 1.0;
  bool stopped_ = false;
  std::function<void(int)> on_action_;
  std::map<QString, ElementEntry> elements_;
  std::map<QString, SpriteEntry> sprites_;
  std::unique_ptr<QSoundEffect> sound_;
  ShowTask script_;
  std::function<void(std::exception_ptr)> script_ended_;
  QTimer pause_timer_;
  std::coroutine_handle<> paused_;
  // The script runs now (from Run or the timer), and was ended meanwhile.
  bool resuming_ = false;
  bool cancel_pending_ = false;
};

}  // namespace tavrel::setup
