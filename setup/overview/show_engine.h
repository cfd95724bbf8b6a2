#pragma once
// The overview show's engine: the element registry (pictures, labels, buttons placed on the
// panel), the sprite registry (images that move over it), sounds and the script's pauses.
#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QLabel;
class QSoundEffect;
class QEventLoop;

namespace tavrel {
class LogWriter;
}

namespace tavrel::setup {

enum class ElementKind { kPicture = 102, kText3D = 103, kTextSmooth = 104, kButton = 105 };

// The action codes of the show's buttons.
enum ShowAction { kActionNext = 100, kActionBack = 101, kActionReplay = 102, kActionFinish = 103, kActionPrint = 104 };

inline constexpr int kGroupMouse = 100;
inline constexpr int kGroupStep = 101;

// Thrown out of a pause when the show ends mid-script; caught where the step is built.
struct ShowStopped {};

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
  // Ends the show: a pause in progress returns at once and every later one throws.
  void Stop();
  bool stopped() const { return stopped_; }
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
  void MoveSpriteTo(const QString& key, int start_x, int start_y, int end_x, int end_y, int delay, int step);
  void FlashSprite(const QString& key);

  // Waits, keeping the window alive; throws ShowStopped once the show ends.
  void Pause(int ms);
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
  QString NewKey() const;

  QWidget* panel_;
  LogWriter& log_;
  QString folder_;
  double pace_ = 1.0;
  bool stopped_ = false;
  std::function<void(int)> on_action_;
  std::map<QString, ElementEntry> elements_;
  std::map<QString, SpriteEntry> sprites_;
  std::unique_ptr<QSoundEffect> sound_;
  QPointer<QEventLoop> pause_;
};

}  // namespace tavrel::setup
