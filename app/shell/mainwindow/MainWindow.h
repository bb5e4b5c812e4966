// TfmMain: the program's frame. A title bar with the feature buttons and the
// Tools menu, the thumbnail strip along the top, the folder tree on the left
// and the feature panel that holds the workspaces (one visible at a time).
// It is also the hub of the private messages.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSplitter>
#include <array>
#include <memory>

#include "Folderexplorer.h"
#include "Fmmpegvideobar.h"
#include "Hub.h"
#include "buttons/Bitmapbutton.h"
#include "labels/Shadowlabel.h"
#include "vcl/forms.h"
#include "vcl/windows.h"

class TTitleBar;

class TfmMain : public vcl::TForm, public vcl::IDragTarget {
 public:
  explicit TfmMain(QWidget *parent = nullptr);
  ~TfmMain() override;

  // The feature frames (editor, joiner, multiplex front end); null until a
  // workspace exists. A button whose frame is missing stays disabled.
  enum TFeature { feEditor = 0, feJoiner = 1, feMultiplex = 2 };
  void SetFeatureFrame(TFeature feature, QWidget *frame);
  QWidget *FeatureFrame(TFeature feature) const { return m_frames[feature]; }
  // The feature switch of a button: false when a frame refused to close.
  bool SwitchFeature(TFeature feature);
  orvex::TBitmapButton *FeatureButton(TFeature feature) const { return m_buttons[feature]; }

  void StoreWindowPlacement(int left, int top, int width, int height);
  bool RestoreWindowPlacement();
  int LoadExplorerWidth();
  void StoreExplorerWidth(int width);

  TFolderExplorer *feMpegFolder;
  TMpegVideoBar *TMpegVideoBar1;
  QWidget *plFeature;
  QWidget *Panel2;
  QSplitter *Splitter1;
  QLabel *slImagesCount;
  orvex::TShadowLabel *slVersion, *slAbout, *slTemp2, *slExit;
  QMenu *pmAbout;
  QAction *miFilterMerit, *miAbout, *miHelp;
  THub Hub;

  // IDragTarget: a thumbnail over a tree folder.
  bool DragOver(QObject *source, const QPoint &local) override;
  void DragDrop(QObject *source, const QPoint &local) override;

  // The application hook's handlers (public for tests).
  bool ApplicationKey(QWidget *target, QKeyEvent *event);
  bool ApplicationWheel(QWidget *target, QWheelEvent *event);
  void ShowAbout();

 protected:
  void showEvent(QShowEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  // The window takes a size only when every feature frame takes the feature
  // panel's share of it (a frame may adjust it).
  bool CanResize(int &width, int &height) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 public:
  // The feature panel takes a size only as every feature frame takes it (a
  // frame may adjust it); false on the first refusal.
  bool plFeatureCanResize(int &width, int &height);
  // A new tree width by the splitter: the feature panel is asked for the
  // rest; false when it refuses, else the width it leaves to the tree.
  bool Splitter1CanResize(int &treeWidth);

 private:
  void FormShow();
  void LayoutTitle();
  void PlacementChanged();
  void feMpegFolderChangeFolder(const QString &path);
  void feMpegFolderRenameFolder(const QString &path);
  void feMpegFolderLoadExplorer();
  void SaveExplorerPidl();
  void Splitter1Moved();

  std::array<QWidget *, 3> m_frames{};
  std::array<orvex::TBitmapButton *, 3> m_buttons{};
  TTitleBar *Panel1;
  std::unique_ptr<vcl::TApplicationHook> m_hook;
  QPointer<QWidget> m_lastActiveForm;  // the program's form that had the keyboard last
  bool m_shown = false;
  bool m_storePlacement = false;
  bool m_negotiate = false;
  int m_treeWidthAccepted = -1;  // the tree width the last move left
  bool m_splitterAdjusting = false;
  bool m_forwardingWheel = false;  // ApplicationWheel is sending a wheel on
};
