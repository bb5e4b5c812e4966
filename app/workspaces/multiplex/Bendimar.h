// TfmBendimar: the "MPEG Multiplex" feature frame. Files dropped into its
// left box become entries (thumbnail, name, stream list); checking a stream
// connects it to the frame's one multiplexer, whose preview pins play the
// combination at once; "Create result to a new mpeg file" writes it under
// the render window. The graph logic lives in TMultiplexGraph.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>
#include <vector>

#include "Mpegplayer.h"
#include "MultiplexGraph.h"
#include "OptionSaveDialog.h"
#include "labels/Shadowlabel.h"
#include "vcl/messages.h"
#include "vcl/windows.h"

// A check list whose check boxes sit on the right; a click anywhere on an
// item toggles its check. Its destruction unchecks its items first.
class TRightCheckListBox : public QListWidget {
  Q_OBJECT
 public:
  explicit TRightCheckListBox(QWidget *parent = nullptr);
  ~TRightCheckListBox() override;
  std::function<void(TRightCheckListBox *)> OnClickCheck, OnBeforeDestroy;
  // The items' checks in order.
  std::vector<bool> Checks() const;
  void SetChecks(const std::vector<bool> &checks);
  // Height of all items (each laid out as the stream text's fields).
  int ContentHeight() const;
  // Where item row's check box is drawn, in the list's coordinates.
  QRect CheckBoxRect(int row) const;

 protected:
  void mousePressEvent(QMouseEvent *event) override;

 private:
  bool m_destroying = false;
};

class TfmBendimar : public QFrame {
  Q_OBJECT
 public:
  explicit TfmBendimar(QWidget *parent = nullptr);
  ~TfmBendimar() override;

  // Adds an entry for the file (as a drop of its thumbnail does); false
  // when nothing was added.
  bool AddFile(const QString &path);
  void RemoveEntry(int n);
  bool ClearProject(bool ask);
  void UpdateButtons();
  // Checks the streams of entry n as clicks on its list do.
  void SetStreamChecks(int n, const std::vector<bool> &checks);
  void btMultiplexClick();
  void btClearClick() { ClearProject(true); }
  // The save dialog's "Option": the multiplexer's "Multiplex Property Page".
  void btOptionClick();
  // The save dialog (dlSave) while it shows: its panel's "Option" button at
  // the OK button, a ".vob" first file preselecting the ".vob" type, DVD
  // packing following the chosen type.
  void OnMPEGSaveDialogShow();
  void OnMPEGSaveDialogClose();
  void OnMPEGSaveDialogTypeChange();
  void dlSaveResize();
  // The type last chosen in dlSave was ".vob": the save packs for DVD.
  bool DvdPackingChosen() const { return m_dvdPackingChosen; }
  // The panel under the player: its controls at the right edge; no width
  // below lbRenderTime's right edge, its height kept.
  void plRenderControlResize();
  bool plRenderControlCanResize(int &newWidth, int &newHeight) const;
  bool HandleMessage(vcl::TMessage &message);

  TMultiplexGraph &Graph() { return *m_graph; }
  int EntryCount() const { return static_cast<int>(m_rows.size()); }
  TRightCheckListBox *StreamList(int n) const { return m_rows[static_cast<size_t>(n)].list; }
  orvex::TShadowLabel *NameLabel(int n) const { return m_rows[static_cast<size_t>(n)].label; }
  QWidget *Thumbnail(int n) const { return m_rows[static_cast<size_t>(n)].thumbnail; }

  // The main window (DM_CONFIGURE_SAVEPATH, DM_FILECREATED, DM_SHOWFILEPROPERTY).
  HWND MainWindow = nullptr;
  // Runs the save's graph; default: the render window.
  TRenderRunner Runner;
  // Makes an entry's thumbnail for a file; default: the file's thumbnail
  // image (TMpegImage) without film face, decoded at once.
  std::function<QWidget *(QWidget *parent, const QString &file)> MakeThumbnail;
  // The player's stream menu: its inputs, with the preview source checked.
  void SetupStreamMenu();

  QScrollArea *MultiplexScrollBox;
  TMpegPlayer *mpRender;
  QTimer *tmRender;
  QWidget *plRenderControl;
  QLabel *lbRenderTime, *lbRenderDuration, *imgResultNowLabel;
  QToolButton *sbRenderRun, *sbRenderPause, *sbRenderStop, *btClear, *btMultiplex;
  QMenu *pmMenu;
  TOptionSaveDialog *dlSave;
  QPushButton *btOption = nullptr;  // on dlSave's panel while it shows

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  struct Row {
    QWidget *thumbnail = nullptr;
    orvex::TShadowLabel *label = nullptr;
    TRightCheckListBox *list = nullptr;
  };
  void StreamCheckClick(TRightCheckListBox *list);
  int RowOf(QObject *control) const;
  // Places an entry's controls from top in the box's width; answers the
  // bottom of the lowest.
  int PlaceEntry(Row &row, int top);
  // Every entry again, one below the other, in the box's width.
  void LayoutEntries();
  void LayoutFrame();
  void ShowProperty(int n);

  // Thumbnails dragged from the strip onto the box (or onto an entry in it).
  class TDropTarget : public vcl::IDragTarget {
   public:
    explicit TDropTarget(TfmBendimar *frame) : m_frame(frame) {}
    bool DragOver(QObject *source, const QPoint &local) override;
    void DragDrop(QObject *source, const QPoint &local) override;

   private:
    TfmBendimar *m_frame;
  };
  TDropTarget m_dropTarget{this};
  std::unique_ptr<TMultiplexGraph> m_graph;
  std::vector<Row> m_rows;
  QWidget *m_box;
  int m_menuRow = -1;
  bool m_dvdPackingChosen = false;
};
