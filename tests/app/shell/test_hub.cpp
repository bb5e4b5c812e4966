// The hub's routing of the private messages, as a table: who receives each
// DM_ number, what it answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Hub.h"
#include "gui_test.h"

namespace {

struct Received {
  std::string who;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// Windows of a main window: each records what reaches it and answers from a
// table.
class HubRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"strip", "frame2", "editor", "joiner", "mux", "bar1", "bar2"}) {
      auto widget = std::make_unique<QWidget>(&main);
      const std::string who = name;
      vcl::HandleFromHwnd(vcl::HandleOf(widget.get()))->SetHandler([this, who](vcl::TMessage &m) {
        log.push_back({who, m.Msg, m.WParam, m.LParam});
        m.Result = answers[who];
        return true;
      });
      windows[who] = widget.release();
    }
    hub.OwnedFrames = {Hwnd("strip"), Hwnd("frame2")};
    hub.StatusBars = {Hwnd("bar1"), Hwnd("bar2")};
    hub.Editor = Hwnd("editor");
    hub.Joiner = Hwnd("joiner");
    hub.MultiplexFrontEnd = Hwnd("mux");
    label = new QLabel(&main);
    hub.ImagesCountLabel = label;
    hub.ViewerFactory = [this]() -> vcl::TForm * {
      auto *viewer = new vcl::TForm;
      lastViewer = viewer;
      viewer->OnShow = [this, viewer] {
        viewerShown = true;
        QTimer::singleShot(0, viewer, [viewer] { viewer->SetModalResult(vcl::mrOk); });
      };
      viewer->SetMessageHandler([this](vcl::TMessage &m) {
        log.push_back({"viewer", m.Msg, m.WParam, m.LParam});
        if (m.Msg == DM_SHOWFILEPROPERTY) viewerPath = reinterpret_cast<const char16_t *>(m.WParam);
        m.Result = answers["viewer"];
        return true;
      });
      return viewer;
    };
    hub.Install(&main, [this](vcl::TMessage &m) {
      log.push_back({"main", m.Msg, m.WParam, m.LParam});
      return true;
    });
    main.show();
    for (const char *name : {"editor", "joiner", "mux"}) windows[name]->hide();
  }

  HWND Hwnd(const std::string &who) { return vcl::HandleOf(windows[who]); }
  HWND Main() { return vcl::HandleOf(&main); }
  void Pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  std::vector<std::string> Receivers(UINT msg) {
    std::vector<std::string> out;
    for (const Received &r : log)
      if (r.msg == msg) out.push_back(r.who);
    return out;
  }

  QWidget main;
  std::map<std::string, QWidget *> windows;
  std::map<std::string, LRESULT> answers;
  std::vector<Received> log;
  QLabel *label = nullptr;
  THub hub;
  QPointer<vcl::TForm> lastViewer;
  bool viewerShown = false;
  std::u16string viewerPath;
};

using Names = std::vector<std::string>;

TEST_F(HubRouting, EveryNumberReachesItsReceivers) {
  const char16_t path[] = u"/media/clip.mpg";
  const WPARAM pathArg = reinterpret_cast<WPARAM>(path);
  struct Row {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    Names receivers;  // in order; "main" is the main window's own dispatch
    LRESULT result;
  } rows[] = {
      {DM_GRAPHNOTIFY, 1, 2, {"main"}, 0},  // not the hub's: directly to the registering window
      {DM_FILECREATED, 0, 0, {"strip", "frame2"}, 0},
      {DM_SETMPEGDIR, pathArg, 0, {"strip", "frame2"}, 0},
      {DM_UNUSED_0B, 0, 0, {}, 0},  // routed to the hub, which ignores it
      {DM_FEATURECHANGED, 0, 0, {"main"}, 0},
      {DM_DELETECHILDCONTROL, 0, 0, {"main"}, 0},
      {DM_SHELLNOTIFY, 0, 0, {"main"}, 0},
      {DM_QUERYCLOSEFEATURE, 0, 0, {"main"}, 0},
      {DM_DELETESEGMENT, 3, 0, {"main"}, 0},
      {DM_SEGMENTMOVED, 1, 2, {"main"}, 0},
      {WM_APP + 0x06, 0, 0, {"main"}, 0},  // numbers the table does not list: not the hub's
      {WM_APP + 0x0C, 0, 0, {"main"}, 0},
      {WM_APP + 0x18, 0, 0, {"main"}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.msg);
    log.clear();
    EXPECT_EQ(row.result, vcl::SendMessageW(Main(), row.msg, row.wParam, row.lParam));
    Pump();
    EXPECT_EQ(row.receivers, Receivers(row.msg));
    for (const Received &r : log) {
      EXPECT_EQ(row.wParam, r.wParam);  // passed on unchanged
      EXPECT_EQ(row.lParam, r.lParam);
    }
  }
}

TEST_F(HubRouting, FileInUseTakesTheFirstNonZeroAnswer) {
  const char16_t path[] = u"/media/clip.mpg";
  struct Row {
    LRESULT editor, joiner, mux;
    Names asked;
    LRESULT result;
  } rows[] = {
      {0, 0, 0, {"editor", "joiner", "mux"}, 0},
      {5, 7, 9, {"editor"}, 5},
      {0, 7, 9, {"editor", "joiner"}, 7},
      {0, 0, 9, {"editor", "joiner", "mux"}, 9},
  };
  for (const Row &row : rows) {
    log.clear();
    answers["editor"] = row.editor;
    answers["joiner"] = row.joiner;
    answers["mux"] = row.mux;
    EXPECT_EQ(row.result, vcl::SendMessageW(Main(), DM_ISFILEINUSE, reinterpret_cast<WPARAM>(path), 0));
    EXPECT_EQ(row.asked, Receivers(DM_ISFILEINUSE));
  }
}

TEST_F(HubRouting, ImageCountIsPostedToStatusBarsAndShownOnTheLabel) {
  vcl::PostWindowMessage(Main(), DM_IMAGECOUNTNOTIFY, reinterpret_cast<WPARAM>(Hwnd("strip")), 12);
  EXPECT_TRUE(Receivers(DM_IMAGECOUNTNOTIFY).empty());  // posted: nothing yet
  Pump();
  EXPECT_EQ((Names{"bar1", "bar2"}), Receivers(DM_IMAGECOUNTNOTIFY));
  EXPECT_EQ(QStringLiteral("12 files"), label->text());
  EXPECT_TRUE(label->isVisible());
  vcl::SendMessageW(Main(), DM_IMAGECOUNTNOTIFY, 0, 0);
  EXPECT_FALSE(label->isVisible());
  gui::SaveScreenshot(&main);
}

TEST_F(HubRouting, FilePropertyMakesAViewerShowsItWhenItOpensAndDestroysIt) {
  // Posted with a copy of the path: the sender's string is gone before the
  // message is handled.
  {
    std::u16string sendersPath = u"/media/clip.mpg";
    PostPathMessage(Main(), DM_SHOWFILEPROPERTY, sendersPath);
    sendersPath.assign(sendersPath.size(), u'X');
  }
  answers["viewer"] = 0;  // cannot open: never shown
  Pump();
  EXPECT_EQ(Names{"viewer"}, Receivers(DM_SHOWFILEPROPERTY));
  EXPECT_EQ(u"/media/clip.mpg", viewerPath);
  EXPECT_FALSE(viewerShown);
  EXPECT_TRUE(lastViewer.isNull());  // destroyed

  log.clear();
  answers["viewer"] = 1;
  PostPathMessage(Main(), DM_SHOWFILEPROPERTY, u"/media/other.mpg");
  Pump();
  EXPECT_EQ(Names{"viewer"}, Receivers(DM_SHOWFILEPROPERTY));
  EXPECT_TRUE(viewerShown);
  EXPECT_TRUE(lastViewer.isNull());
}

TEST_F(HubRouting, FeatureFramesFullScreenAndTheCloseVeto) {
  hub.NotifyFeatureChanged();
  EXPECT_EQ((Names{"editor", "joiner", "mux"}), Receivers(DM_FEATURECHANGED));

  // Full screen goes to the visible feature frame only, first of editor,
  // multiplex front end, joiner; 0 when none is visible.
  EXPECT_EQ(0, vcl::SendMessageW(Main(), DM_TOGGLEFULLSCREEN, 0, 0));
  EXPECT_TRUE(Receivers(DM_TOGGLEFULLSCREEN).empty());
  answers["joiner"] = 42;
  windows["joiner"]->show();
  EXPECT_EQ(42, vcl::SendMessageW(Main(), DM_TOGGLEFULLSCREEN, 0, 0));
  EXPECT_EQ(Names{"joiner"}, Receivers(DM_TOGGLEFULLSCREEN));
  log.clear();
  windows["mux"]->show();
  vcl::SendMessageW(Main(), DM_TOGGLEFULLSCREEN, 0, 0);
  EXPECT_EQ(Names{"mux"}, Receivers(DM_TOGGLEFULLSCREEN));

  // DM_QUERYCLOSEFEATURE: 0 keeps the frame and cancels the switch.
  answers["editor"] = 0;
  EXPECT_FALSE(THub::QueryCloseFeature(Hwnd("editor")));
  answers["editor"] = 1;
  EXPECT_TRUE(THub::QueryCloseFeature(Hwnd("editor")));
  EXPECT_EQ((Names{"editor", "editor"}), Receivers(DM_QUERYCLOSEFEATURE));
}

}  // namespace
