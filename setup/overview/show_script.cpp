// The five steps of the show: fixed texts, places and glides.
#include <QLabel>

#include "setup/overview/show_window.h"

namespace tavrel::setup::overview {
namespace {

// The key of the pointer sprite that the window's constructor adds; it must match the key the
// window uses.
const QString kMouse = QStringLiteral("Mouse");
const QColor kWhite(Qt::white);
const QColor kYellow(255, 221, 0);
// Pauses in milliseconds, before the engine's pace scales them; kButtonTop is in show coordinates.
constexpr int kPicturePause = 2000;
constexpr int kHighlightPause = 5000;
constexpr int kDragPause = 250;
constexpr int kButtonTop = 540;

}  // namespace

// Width 0 runs the title to the window's right edge.
void TFMain::Title(const QString& text) { engine_->AddText3D(text, 10, 4, kWhite, 22, 40, 0, true); }

void TFMain::Check(int left, int top, const QString& text) {
  // The tick sits 2 units below the top of its text, and the text starts 28 units to its right.
  engine_->AddBMP(QStringLiteral("ICheck.bmp"), left, top + 2);
  engine_->AddTextSmooth(text, left + 28, top, kWhite, 15, 28, 0);
}

// Buttons sit right to left at 715, 640 and 565, 75 units apart for 70-wide buttons; Replay swaps
// the border and fill colours.
void TFMain::Buttons(bool next, bool back, bool replay) {
  if (next) engine_->AddButton(QStringLiteral("&Next"), 715, kButtonTop, kYellow, kWhite, kActionNext);
  if (back) engine_->AddButton(QStringLiteral("&Back"), 640, kButtonTop, kYellow, kWhite, kActionBack);
  if (replay) engine_->AddButton(QStringLiteral("&Replay"), 565, kButtonTop, kWhite, kYellow, kActionReplay);
}

ShowTask TFMain::MouseTo(int x, int y, int delay) {
  // Brought forward so the pointer stays above pictures added since its last move.
  engine_->SpriteBringToFront(kMouse);
  // Glides from the last place recorded in mouse_, 2 units a step.
  co_await engine_->MoveSpriteTo(kMouse, mouse_.x(), mouse_.y(), x, y, delay, 2);
  mouse_ = {x, y};
  // Sets the pointer at (x, y) itself, so it ends there even when the glide logged an error and
  // moved nothing.
  engine_->MoveSprite(kMouse, x, y);
  co_await engine_->FlashSprite(kMouse);
}

ShowTask TFMain::Script1() {
  Title(QStringLiteral("Welcome to Tavrel"));
  engine_->AddTextSmooth(QStringLiteral("Alerts and messages that reach every desk on your network"), 14, 52, kYellow,
                         17, 32, 0);
  struct Glide {
    const char* file;
    int from_x, to_x;
  };
  // The first and the third come in from the screen's right edge, the second from the left.
  const Glide glides[] = {{"IIntro1.jpg", kPanelWidth, 22}, {"IIntro2.jpg", 0, 280}, {"IIntro3.jpg", kPanelWidth, 538}};
  // Each picture is a sprite keyed by its file name, glides along y = 100 in steps of 20 with a 1
  // ms delay, then rests 500 ms.
  for (const Glide& g : glides) {
    const QString key = QString::fromLatin1(g.file);
    engine_->PlayWAV(QStringLiteral("swish1.wav"));
    // In the step group, so the next ShowStep deletes it.
    engine_->AddSprite(key, key, kGroupStep, false);
    co_await engine_->MoveSpriteTo(key, g.from_x, 100, g.to_x, 100, 1, 20);
    engine_->MoveSprite(key, g.to_x, 100);
    co_await engine_->Pause(kPicturePause / 4);
  }
  engine_->AddTextSmooth(QStringLiteral("One system for the whole site:"), 22, 300, kYellow, 16, 30, 0);
  const char* features[] = {"Alert messages with receipts, expiry and reply buttons",
                            "Presence and chat rooms for every team",
                            "A relay server that stores and forwards, linked to other sites",
                            "Administration console, remote control and an SDK"};
  int top = 342;
  for (const char* feature : features) {
    Check(30, top, QString::fromLatin1(feature));
    top += 38;
    co_await engine_->Pause(kPicturePause / 4);
  }
  // The first step has only Next.
  Buttons(true, false, false);
}

ShowTask TFMain::Script2() {
  Title(QStringLiteral("The Tavrel client"));
  engine_->AddTextSmooth(QStringLiteral("Everything a user needs, in one window"), 14, 52, kYellow, 17, 32, 0);
  engine_->AddJPEG(QStringLiteral("IClient1.jpg"), 20, 100);
  engine_->AddTextSmooth(QStringLiteral("Pick the recipients from the directory: users, groups or whole sites."), 440,
                         104, kWhite, 15, 84, 340, false, true);
  co_await engine_->Pause(kPicturePause);
  co_await MouseTo(110, 190, 5);
  // Only this picture's key is kept, since it is the one deleted later.
  const QString second = engine_->AddJPEG(QStringLiteral("IClient2.jpg"), 20, 100);
  engine_->AddTextSmooth(QStringLiteral("Write the message and choose how it alerts: sound, size, expiry."), 440, 204,
                         kWhite, 15, 84, 340, false, true);
  co_await engine_->Pause(kPicturePause);
  co_await MouseTo(330, 370, 20);
  // Only the second picture goes; the first stays beneath the third.
  engine_->DeleteElement(second);
  engine_->AddJPEG(QStringLiteral("IClient3.jpg"), 20, 100);
  engine_->AddTextSmooth(QStringLiteral("Receipts tell who has read it and which reply button was pressed."), 440,
                         304, kWhite, 15, 84, 340, false, true);
  co_await engine_->Pause(kPicturePause);
  co_await MouseTo(250, 300, 50);
  Buttons(true, true, true);
}

// Each feature adds a tick line at 60 + i * 40 and its own picture at (330, 60) on top of the
// earlier ones, which stay until the step ends.
ShowTask TFMain::Script3() {
  Title(QStringLiteral("Features"));
  const char* features[] = {"Alert messages",   "Reply buttons and receipts", "Message expiry",
                            "Presence",         "Chat rooms",                 "Directory and groups",
                            "Remote control",   "Remote administration",      "E-mail gateway"};
  const QPoint spots[] = {{420, 150}, {600, 330}, {700, 160}, {470, 250}, {560, 210},
                          {420, 300}, {640, 240}, {500, 350}, {690, 300}};
  for (int i = 0; i < 9; ++i) {
    Check(14, 60 + i * 40, QString::fromLatin1(features[i]));
    engine_->AddJPEG(QStringLiteral("IFeatures%1.jpg").arg(i + 1), 330, 60);
    co_await engine_->Pause(kPicturePause);
    // After the second and seventh features a highlight sprite shows at a fixed place for 5
    // seconds, then goes.
    if (i == 1 || i == 6) {
      const QString highlight = QStringLiteral("Highlight");
      engine_->AddSprite(highlight, QStringLiteral("IHighlite1.bmp"), kGroupStep, true);
      engine_->MoveSprite(highlight, i == 1 ? 440 : 470, i == 1 ? 300 : 190);
      co_await engine_->Pause(kHighlightPause);
      engine_->DeleteSprite(highlight);
    }
    // The pointer moves after every feature but the last.
    if (i < 8) co_await MouseTo(spots[i].x(), spots[i].y(), 5);
  }
  Buttons(true, true, true);
}

ShowTask TFMain::Script4() {
  Title(QStringLiteral("Running the server"));
  const char* topics[] = {"Set-up wizard",    "Server viewer",   "Users and groups", "Profiles",       "Server links",
                          "Chat room moderation", "System accounts", "Server settings", "Traffic graph"};
  const QPoint spots[] = {{700, 390}, {420, 110}, {520, 220}, {460, 180}, {610, 260},
                          {560, 300}, {480, 240}, {650, 200}, {540, 330}};
  for (int i = 0; i < 9; ++i) {
    Check(14, 60 + i * 40, QString::fromLatin1(topics[i]));
    engine_->AddJPEG(QStringLiteral("IManage%1.jpg").arg(i + 1), 330, 60);
    co_await engine_->Pause(kPicturePause);
    // After the third topic, an image glides from (600, 330) to (410, 150) in steps of 5 with a 15
    // ms delay, rests 250 ms, clicks and goes.
    if (i == 2) {
      // A user is dragged into a group.
      const QString user = QStringLiteral("Drag");
      engine_->AddSprite(user, QStringLiteral("IManage2.bmp"), kGroupStep, true);
      // Keeps the pointer above the image being dragged.
      engine_->SpriteBringToFront(kMouse);
      co_await engine_->MoveSpriteTo(user, 600, 330, 410, 150, 15, 5);
      co_await engine_->Pause(kDragPause);
      engine_->PlayWAV(QStringLiteral("click5.wav"));
      engine_->DeleteSprite(user);
    }
    if (i < 8) co_await MouseTo(spots[i].x(), spots[i].y(), 5);
  }
  Buttons(true, true, true);
}

// Builds everything at once with no pause; co_return is what makes the function a coroutine.
ShowTask TFMain::Script5() {
  Title(QStringLiteral("We are here to help"));
  engine_->AddJPEG(QStringLiteral("ISupport1.jpg"), 20, 80);
  engine_->AddTextSmooth(QStringLiteral("Tavrel from Corvane"), 410, 90, kYellow, 18, 34, 0, true);
  engine_->AddTextSmooth(QStringLiteral("Questions, prices or a trial licence?"), 410, 130, kWhite, 15, 30, 0);
  const char* lines[][2] = {{"Web:", "www.corvane.example"},
                            {"Sales:", "sales@corvane.example"},
                            {"Support:", "support@corvane.example"},
                            {"Telephone:", "+1 555 0100"}};
  // Rows 36 units apart from 190: labels at 410 in a 120-unit column, values at 530.
  int top = 190;
  for (const auto& line : lines) {
    engine_->AddTextSmooth(QString::fromLatin1(line[0]), 410, top, kYellow, 14, 28, 120, true);
    engine_->AddTextSmooth(QString::fromLatin1(line[1]), 530, top, kWhite, 14, 28, 0);
    top += 36;
  }
  engine_->AddTextSmooth(QStringLiteral("Print this sheet to keep it at hand."), 410, 350, kWhite, 15, 28, 0);
  // The last step has Finish in place of Next, and Print in the third place.
  engine_->AddButton(QStringLiteral("&Finish"), 715, kButtonTop, kYellow, kWhite, kActionFinish);
  engine_->AddButton(QStringLiteral("&Back"), 640, kButtonTop, kYellow, kWhite, kActionBack);
  engine_->AddButton(QStringLiteral("&Print"), 565, kButtonTop, kWhite, kYellow, kActionPrint);
  co_return;
}

}  // namespace tavrel::setup::overview
