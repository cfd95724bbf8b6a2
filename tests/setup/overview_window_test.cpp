// The overview show on the offscreen platform: its place on screens of several sizes, the
// steps and their buttons, sounds and the contact sheet.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include "setup/overview/show_window.h"
#include "setup_test_support.h"

namespace tavrel::setup::overview {
namespace {

using namespace std::chrono_literals;
using test::WaitEvents;

class ShowTest : public ::testing::Test {
 protected:
  std::unique_ptr<TFMain> Make(QRect screen, double pixel_ratio = 1.0) {
    auto form = std::make_unique<TFMain>((folder_.path() + "/TavrelSP.log").toStdString(), screen, folder_.path(),
                                         QRect(), pixel_ratio);
    form->engine().SetPace(0);
    return form;
  }
  QPushButton* ButtonNamed(TFMain& form, const QString& caption) {
    for (auto* b : form.panel()->findChildren<QPushButton*>())
      if (b->text() == caption && b->isVisible()) return b;
    return nullptr;
  }
  // Waits until the step in progress has been built to its end.
  static void Built(TFMain& form, int step) {
    ASSERT_TRUE(WaitEvents([&] { return form.built_step() == step && !form.script_running(); })) << step;
  }
  QStringList Buttons(TFMain& form) {
    QStringList captions;
    for (auto* b : form.panel()->findChildren<QPushButton*>())
      if (!b->isHidden()) captions << b->text() + "@" + QString::number(b->x()) + "," + QString::number(b->y());
    captions.sort();
    return captions;
  }
  std::string ReadLog() const {
    QFile log(folder_.path() + "/TavrelSP.log");
    return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string();
  }
  QTemporaryDir folder_;
};

TEST_F(ShowTest, WindowFitsTheScreen) {
  struct Case {
    QRect screen;
    bool plays;
    QRect window;
    QPoint panel;
    double pixel_ratio = 1.0;
  };
  const Case cases[] = {
      {QRect(0, 0, 640, 480), false, {}, {}},
      {QRect(0, 0, 799, 600), false, {}, {}},
      // Narrower than the panel in the screen's own pixels also at twice the scale.
      {QRect(0, 0, 399, 300), false, {}, {}, 2.0},
      {QRect(0, 0, 800, 600), true, QRect(0, 0, 800, 590), QPoint(0, 0)},
      {QRect(0, 0, 1920, 1080), true, QRect(550, 235, 820, 610), QPoint(10, 10)},
      {QRect(1920, 0, 1024, 768), true, QRect(1920 + 102, 79, 820, 610), QPoint(10, 10)},
  };
  for (const auto& c : cases) {
    auto form = Make(c.screen, c.pixel_ratio);
    form->show();
    EXPECT_EQ(form->Start(), c.plays) << c.screen.width();
    if (!c.plays) {
      EXPECT_FALSE(form->isVisible());
      EXPECT_NE(ReadLog().find("pixels wide: the overview needs 800 and does not play."), std::string::npos) << ReadLog();
      continue;
    }
    // The window, without a border, lies where it is placed, at the whole size.
    EXPECT_EQ(form->frameGeometry().topLeft(), c.window.topLeft()) << c.screen.width();
    EXPECT_EQ(form->size(), c.window.size()) << c.screen.width();
    EXPECT_EQ(form->panel()->geometry(), QRect(c.panel, QSize(800, 590)));
    EXPECT_EQ(form->palette().color(QPalette::Window), QColor(57, 110, 165));
    form->close();
  }
}

// The show has no border; where the work area is smaller than the show (twice the scale on 1920
// by 1080, or a panel bar on 800 by 600) it is drawn smaller to fit the work area whole, and
// every button of a built step lies inside the window, in the same place on the smaller panel.
TEST_F(ShowTest, ASmallWorkAreaDrawsTheWholeShowSmallerWithEveryButtonInside) {
  struct Case {
    QRect screen, work_area;
    double scale;
    double pixel_ratio = 1.0;
  };
  const Case cases[] = {
      {QRect(0, 0, 960, 540), QRect(0, 0, 960, 540), 540.0 / 610},
      {QRect(0, 0, 800, 600), QRect(0, 30, 800, 570), 570.0 / 590},
      {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 1.0},
      // Twice the scale on 1280 by 800: 640 by 400 of the window's pixels, 1280 of the screen's.
      {QRect(0, 0, 640, 400), QRect(0, 0, 640, 400), 400.0 / 610, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_area.height());
    auto form = std::make_unique<TFMain>((folder_.path() + "/TavrelSP.log").toStdString(), c.screen, folder_.path(),
                                         c.work_area, c.pixel_ratio);
    form->engine().SetPace(0);
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::FramelessWindowHint));
    form->show();
    ASSERT_TRUE(form->Start());
    EXPECT_TRUE(c.work_area.contains(form->frameGeometry()))
        << form->frameGeometry().x() << "," << form->frameGeometry().y() << " " << form->frameGeometry().width()
        << "x" << form->frameGeometry().height();
    EXPECT_DOUBLE_EQ(form->scale(), c.scale);
    const bool wide = c.screen.width() * c.pixel_ratio > 800;
    const int edge = wide ? 10 : 0;
    EXPECT_EQ(form->size(), QSize(qRound((800 + 2 * edge) * c.scale), qRound((590 + 2 * edge) * c.scale)));
    if (wide) {
      EXPECT_LE(std::abs(form->frameGeometry().center().x() - c.work_area.center().x()), 3);
    }
    Built(*form, 1);
    const auto buttons = form->panel()->findChildren<QPushButton*>();
    ASSERT_FALSE(buttons.isEmpty());
    for (auto* button : buttons) {
      const QRect shown(button->mapTo(form.get(), QPoint(0, 0)), button->size());
      EXPECT_TRUE(form->rect().contains(shown)) << button->text().toStdString();
      EXPECT_EQ(button->geometry(), QRect(qRound(715 * c.scale), qRound(540 * c.scale), qRound(70 * c.scale),
                                          qRound(27 * c.scale)))
          << button->text().toStdString();
    }
    form->close();
  }
}

TEST_F(ShowTest, StepsAndTheirButtons) {
  auto form = Make(QRect(0, 0, 1280, 1024));
  form->show();
  ASSERT_TRUE(form->Start());
  Built(*form, 1);
  EXPECT_EQ(Buttons(*form), QStringList{"&Next@715,540"});
  EXPECT_EQ(form->engine().sprite_count(kGroupStep), 3u);  // the three gliding pictures
  ButtonNamed(*form, "&Next")->click();
  Built(*form, 2);
  EXPECT_EQ(Buttons(*form), (QStringList{"&Back@640,540", "&Next@715,540", "&Replay@565,540"}));
  EXPECT_EQ(form->engine().sprite_count(kGroupStep), 0u);
  ButtonNamed(*form, "&Back")->click();
  EXPECT_EQ(form->current_step(), 1);
  Built(*form, 1);
  ButtonNamed(*form, "&Next")->click();
  Built(*form, 2);
  ButtonNamed(*form, "&Next")->click();
  Built(*form, 3);
  // Nine feature pictures, the highlights gone again.
  EXPECT_EQ(form->panel()->findChildren<QLabel*>(QRegularExpression("^IFeatures\\d$")).size(), 9);
  EXPECT_EQ(form->engine().sprite_count(kGroupStep), 0u);
  ButtonNamed(*form, "&Next")->click();
  Built(*form, 4);
  ButtonNamed(*form, "&Next")->click();
  Built(*form, 5);
  EXPECT_EQ(Buttons(*form), (QStringList{"&Back@640,540", "&Finish@715,540", "&Print@565,540"}));
  QString printed;
  form->SetPrintHook([&](const QString& html) { printed = html; });
  ButtonNamed(*form, "&Print")->click();
  EXPECT_TRUE(printed.contains("support@corvane.example"));
  EXPECT_TRUE(printed.contains("font-size:18pt"));
  ButtonNamed(*form, "&Finish")->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->engine().sprite_count(kGroupMouse), 0u);
}

// The buttons of every step have names a screen reader can say.
TEST_F(ShowTest, EveryButtonOfEveryStepIsNamed) {
  auto form = Make(QRect(0, 0, 1280, 1024));
  form->show();
  for (int step = 1; step <= kLastStep; ++step) {
    form->ShowStep(step);
    Built(*form, step);
    EXPECT_FALSE(form->panel()->findChildren<QPushButton*>().isEmpty()) << step;
    test::ExpectNamed(*form, "step " + std::to_string(step));
  }
}

// A step asked for while another still plays ends that one where it waits.
TEST_F(ShowTest, ReplayBuildsTheSameStepFromAnEmptyPanel) {
  auto form = Make(QRect(0, 0, 1280, 1024));
  form->show();
  form->BButtonClick(kActionNext);
  ASSERT_TRUE(form->script_running());
  form->BButtonClick(kActionNext);
  Built(*form, 3);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const auto before = form->engine().element_count();
  const auto widgets = form->panel()->findChildren<QWidget*>().size();
  ButtonNamed(*form, "&Replay")->click();
  Built(*form, 3);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(form->engine().element_count(), before);
  EXPECT_EQ(form->panel()->findChildren<QWidget*>().size(), widgets);
}

// The window closed while a script pauses (at the show's own pace): the script ends where it
// waits, and once the window is gone nothing of it runs any more.
TEST_F(ShowTest, ClosingMidScriptEndsTheScript) {
  auto form = Make(QRect(0, 0, 1280, 1024));
  form->engine().SetPace(1);
  form->show();
  QElapsedTimer took;
  took.start();
  form->ShowStep(3);  // 28 seconds of pauses at full pace
  EXPECT_LT(took.elapsed(), 5000) << "the step waited in its caller";
  EXPECT_TRUE(form->script_running());
  EXPECT_EQ(form->panel()->findChildren<QLabel*>(QRegularExpression("^IFeatures\\d$")).size(), 1);
  bool built = false;
  QObject::connect(form.get(), &TFMain::stepBuilt, [&] { built = true; });
  QTimer::singleShot(300, form.get(), [&] { form->close(); });
  ASSERT_TRUE(WaitEvents([&] { return !form->isVisible(); }));
  EXPECT_FALSE(form->script_running());
  form.reset();
  // Past the pause the script was in, and the next picture's: nothing ran.
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(100);
  ASSERT_TRUE(WaitEvents([&] { return ticks >= 25; }));
  EXPECT_FALSE(built);
}

TEST_F(ShowTest, SoundsByName) {
  auto form = Make(QRect(0, 0, 1280, 1024));
  auto& engine = form->engine();
  EXPECT_EQ(engine.PlayWAV("BEEP"), ShowEngine::Sound::kBeep);
  EXPECT_EQ(engine.PlayWAV("  beep "), ShowEngine::Sound::kBeep);
  EXPECT_EQ(engine.PlayWAV("Beep"), ShowEngine::Sound::kBeep);
  EXPECT_EQ(engine.PlayWAV("missing.wav"), ShowEngine::Sound::kMissing);
  EXPECT_NE(engine.PlayWAV("click1.wav"), ShowEngine::Sound::kMissing);  // built in
  EXPECT_FALSE(engine.Resolve("click1.wav").isEmpty());
  // A file in the show's folder is taken before the built-in one.
  QFile own(folder_.path() + "/click1.wav");
  ASSERT_TRUE(own.open(QIODevice::WriteOnly));
  own.close();
  EXPECT_EQ(engine.Resolve("click1.wav"), folder_.path() + "/click1.wav");
}

TEST_F(ShowTest, SpritesByKeyAndGroup) {
  auto form = Make(QRect(0, 0, 1280, 1024));
  auto& engine = form->engine();
  QLabel* a = engine.AddSprite("A", "IIntro1.jpg", kGroupStep, false);
  EXPECT_EQ(engine.AddSprite("A", "IIntro2.jpg", kGroupStep, false), a);  // found, not made again
  EXPECT_EQ(a->size(), QSize(240, 170));
  EXPECT_TRUE(a->isHidden());
  engine.MoveSprite("A", 12, 34);
  EXPECT_FALSE(a->isHidden());
  EXPECT_EQ(a->pos(), QPoint(12, 34));
  QLabel* other = engine.AddSprite("B", "IMouse.png", kGroupStep, true);  // an extension it does not load
  EXPECT_TRUE(other->pixmap().isNull());
  engine.Run(engine.MoveSpriteTo("A", 0, 100, 50, 100, 0, 20));
  ASSERT_TRUE(WaitEvents([&] { return !engine.script_running(); }));
  EXPECT_EQ(a->pos(), QPoint(40, 100));
  EXPECT_EQ(engine.sprite_count(kGroupStep), 2u);
  engine.DeleteSprites(kGroupStep);
  EXPECT_EQ(engine.sprite_count(kGroupStep), 0u);
  EXPECT_EQ(engine.sprite_count(kGroupMouse), 1u);
  EXPECT_EQ(engine.SearchSprite("A"), nullptr);
}

}  // namespace
}  // namespace tavrel::setup::overview
