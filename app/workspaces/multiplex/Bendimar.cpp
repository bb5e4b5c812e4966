/*
 * A multiplex workspace: files dropped on the scroll box become rows of a thumbnail, a name label
 * and a check list of the file's streams. Each row n mirrors entry n of m_graph, and removals go
 * through RemoveEntry so both stay at the same index. Checking a stream passes the list's checks
 * to m_graph, which answers the ones it accepted; the list is set back to those. The preview
 * player gets the graph through AttachPlayer, and the Multiplex button runs the save dialog, whose
 * chosen type decides DVD packing, and then m_graph->Write.
 */
#include "Bendimar.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "Movieimage.h"
#include "RenderWindowRunner.h"
#include "services/PrivateMessages.h"
#include "filters/mux/MuxControl.h"
#include "vcl/prompt.h"
#include "vcl/propframe.h"

namespace {

// Room kept at an item's right edge for its check box; the box drawn there is kCheckWidth - 4 = 12
// pixels square.
constexpr int kCheckWidth = 16;
// Height of the run-control panel under the player; the player gets the frame's height less this.
constexpr int kPanelHeight = 41;
// Side of the square tool buttons; also sets where they sit in the panel (kPanelHeight -
// kButtonSize - 1 from its top).
constexpr int kButtonSize = 24;

// The quoted fields of a stream item's comma text (empty ones left out).
QStringList Fields(const QString &commaText) {
  QStringList fields;
  QString field;
  bool quoted = false;
  // A quote mark only toggles quoting and is itself dropped, so a comma inside quotes stays in the
  // field. Example: "a,b",,c gives the fields a,b and c; the empty field between the two commas is
  // not kept.
  for (QChar c : commaText) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) {
      if (!field.isEmpty()) fields << field;
      field.clear();
    } else {
      field += c;
    }
  }
  // The text need not end with a comma, so the last field is added here.
  if (!field.isEmpty()) fields << field;
  return fields;
}

// LayoutStreamText: the first field bold, the others in the font. A field
// goes on the line when it fits in what is left of it, else it starts the
// next one; a field longer than a whole line wraps over lines of its own (at
// word boundaries, inside a word only when one is longer than the line), so
// nothing runs past the room. Draws when a painter is given; answers the
// item height.
int LayoutStreamText(QPainter *painter, const QFont &font, const QRect &rect, const QStringList &fields) {
  QFont bold = font;
  bold.setBold(true);
  // Text starts 8 pixels in from the rect's left and 5 below its top; room is never below 1, so
  // the wrap width of a long field is never negative.
  const int startX = rect.left() + 8;
  const int room = std::max(1, rect.right() - startX);
  int x = startX, y = rect.top() + 5;
  const int lineHeight = QFontMetrics(font).height();
  for (int i = 0; i < fields.size(); ++i) {
    const QFont &f = i == 0 ? bold : font;
    const int width = QFontMetrics(f).horizontalAdvance(fields[i]);
    // The first field of a line never moves down; a later one moves when its width reaches what is
    // left. Example: right 200, x 150, width 60: 60 >= 50, so it starts the next line.
    if (x > startX && width >= rect.right() - x) {
      x = startX;
      y += lineHeight;
    }
    // A field narrower than the whole line is drawn in one piece, with 5 pixels to the next field.
    if (width < room) {
      if (painter) {
        painter->setFont(f);
        painter->drawText(QRect(x, y, width + 1, lineHeight), Qt::TextSingleLine, fields[i]);
      }
      x += width + 5;
      continue;
    }
    // Only a field at least as wide as the whole line gets here; the check above has then always
    // put it at startX, so the wrapped lines are drawn from the line's start at y.
    QTextLayout layout(fields[i], f);
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrap);
    layout.beginLayout();
    int lines = 0;
    qreal lastWidth = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(room - 1);
      line.setPosition(QPointF(0, lines * lineHeight));
      lastWidth = line.naturalTextWidth();
      ++lines;
    }
    layout.endLayout();
    if (painter) layout.draw(painter, QPointF(startX, y));
    // The row of the wrapped field's last line stays current: y goes down by one line less than
    // the lines it took, and the next field follows that line's own width.
    y += std::max(0, lines - 1) * lineHeight;
    x = startX + static_cast<int>(std::ceil(lastWidth)) + 5;
  }
  // One more line for the current row plus 5 pixels below it. Example: fields on one line give 5 +
  // lineHeight + 5.
  return y - rect.top() + lineHeight + 5;
}

// The check box of an item drawn in rect, and the room of its text: left of
// the box, a few pixels apart.
QRect CheckBoxIn(const QRect &rect) {
  // Example: an item with right edge 199 and top 0 gets its box from x 181, y 5, 12 pixels each
  // way.
  return QRect(rect.right() - kCheckWidth - 2, rect.top() + 5, kCheckWidth - 4, kCheckWidth - 4);
}
QRect TextRectIn(const QRect &rect) {
  // The text room starts 2 pixels in and ends 4 pixels left of the check box, so text never runs
  // under it.
  QRect text = rect.adjusted(2, 0, 0, 0);
  text.setRight(CheckBoxIn(rect).left() - 4);
  return text;
}

class TStreamItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    painter->save();
    // The check state comes from the item's check role and the text from its user role, where
    // AddFile stores the stream's comma text.
    const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    painter->fillRect(option.rect, option.palette.button());
    // Sunken when checked, raised otherwise.
    painter->setPen(checked ? option.palette.dark().color() : option.palette.light().color());
    painter->drawLine(option.rect.topLeft(), option.rect.topRight());
    painter->drawLine(option.rect.topLeft(), option.rect.bottomLeft());
    painter->setPen(checked ? option.palette.light().color() : option.palette.dark().color());
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
    // The check box on the right.
    const QRect box = CheckBoxIn(option.rect);
    painter->setPen(option.palette.text().color());
    painter->drawRect(box);
    if (checked) {
      // Two strokes of a tick inside the box.
      painter->drawLine(box.topLeft() + QPoint(2, 6), box.bottomLeft() + QPoint(5, -2));
      painter->drawLine(box.bottomLeft() + QPoint(5, -2), box.topRight() + QPoint(-2, 2));
    }
    painter->setPen(option.palette.text().color());
    LayoutStreamText(painter, option.font, TextRectIn(option.rect), Fields(index.data(Qt::UserRole).toString()));
    painter->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    // Measured in the list's width, as the item is drawn.
    const int width = std::max(60, option.widget ? option.widget->width() : 200);
    // The height comes from the same layout the painter uses, run without a painter over a rect
    // tall enough not to limit it.
    return QSize(width - kCheckWidth - 4, LayoutStreamText(nullptr, option.font, TextRectIn(QRect(0, 0, width, 1000)),
                                                            Fields(index.data(Qt::UserRole).toString())));
  }
};

}  // namespace

// ---- TRightCheckListBox ------------------------------------------------------------------------

TRightCheckListBox::TRightCheckListBox(QWidget *parent) : QListWidget(parent) {
  // The delegate draws every item and measures its height; the list has no scroll bars because its
  // owner sizes it to ContentHeight.
  setItemDelegate(new TStreamItemDelegate(this));
  setFrameShape(QFrame::NoFrame);
  setCursor(Qt::PointingHandCursor);
  setToolTip("Press down to combine this stream");
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Nothing is selected or focused: a press only toggles a check through mousePressEvent.
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
}

TRightCheckListBox::~TRightCheckListBox() {
  // Unchecks its streams and applies that before it goes.
  m_destroying = true;
  std::vector<bool> checks = Checks();
  bool any = false;
  for (bool c : checks) any = any || c;
  // OnClickCheck is called only when some stream was checked; the frame clears this hook before it
  // deletes a list, so there the uncheck does not reach the graph.
  if (any) {
    SetChecks(std::vector<bool>(checks.size(), false));
    if (OnClickCheck) OnClickCheck(this);
  }
  // Called last, after any uncheck has been applied.
  if (OnBeforeDestroy) OnBeforeDestroy(this);
}

std::vector<bool> TRightCheckListBox::Checks() const {
  std::vector<bool> checks;
  // One entry per item, in row order.
  for (int i = 0; i < count(); ++i) checks.push_back(item(i)->checkState() == Qt::Checked);
  return checks;
}

void TRightCheckListBox::SetChecks(const std::vector<bool> &checks) {
  // Runs over the shorter of the two: items past the end of checks keep their state, and extra
  // entries are ignored.
  for (int i = 0; i < count() && i < static_cast<int>(checks.size()); ++i)
    item(i)->setCheckState(checks[static_cast<size_t>(i)] ? Qt::Checked : Qt::Unchecked);
}

int TRightCheckListBox::ContentHeight() const {
  int height = 0;
  for (int i = 0; i < count(); ++i) height += sizeHintForRow(i);
  // The rows' heights from the delegate's size hints, plus 4 pixels.
  return height + 4;
}

QRect TRightCheckListBox::CheckBoxRect(int row) const {
  const QListWidgetItem *it = item(row);
  // An empty rect for a row that has no item.
  return it ? CheckBoxIn(visualItemRect(it)) : QRect();
}

void TRightCheckListBox::mousePressEvent(QMouseEvent *event) {
  // A left click anywhere on an item toggles its check.
  if (event->button() == Qt::LeftButton && !m_destroying) {
    if (QListWidgetItem *it = itemAt(event->position().toPoint())) {
      it->setCheckState(it->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
      if (OnClickCheck) OnClickCheck(this);
      // The press is consumed; presses of other buttons or off any item go to the list as usual.
      return;
    }
  }
  QListWidget::mousePressEvent(event);
}

// ---- TfmBendimar ------------------------------------------------------------------------------

TfmBendimar::TfmBendimar(QWidget *parent) : QFrame(parent), m_graph(std::make_unique<TMultiplexGraph>()) {
  // Files dragged from outside arrive as URLs through dragEnterEvent and dropEvent; thumbnails
  // dragged inside the application come through the drag manager registered below.
  setAcceptDrops(true);
  MultiplexScrollBox = new QScrollArea(this);
  MultiplexScrollBox->setObjectName("MultiplexScrollBox");
  MultiplexScrollBox->setToolTip("Drag file here to multiplex");
  // The box holds all rows; it is not resized with the scroll area, so AddFile and LayoutEntries
  // set its height and LayoutFrame its width.
  m_box = new QWidget;
  m_box->resize(200, 10);
  m_box->setAutoFillBackground(true);
  QPalette dark = m_box->palette();
  dark.setColor(QPalette::Window, QColor(0x40, 0x40, 0x48));
  m_box->setPalette(dark);
  // The viewport gets the same dark colour, so the area below the last row matches the box.
  MultiplexScrollBox->viewport()->setPalette(dark);
  MultiplexScrollBox->setWidget(m_box);
  MultiplexScrollBox->setWidgetResizable(false);

  mpRender = new TMpegPlayer(this);
  mpRender->setObjectName("mpRender");
  mpRender->SetCaption("Multiplex Preview Window");
  mpRender->SetOptions(kAllStreamTypes);
  mpRender->DisableScreenSaver = true;
  mpRender->VideoWindowFixed = tvsBoth;
  // Stopping at the end makes OnStatusChange see status 0, which rewinds and pauses.
  mpRender->OnComplete = [](TMpegPlayer *player) { player->Stop(); };
  tmRender = new QTimer(this);
  tmRender->setInterval(500);
  connect(tmRender, &QTimer::timeout, this, [this] {
    // The position is in 100 ns units; a negative one shows as 0. Example: 36610000000 is 3661 s,
    // shown as 01:01:01.
    const LONGLONG s = std::max<LONGLONG>(0, mpRender->GetPosition()) / 10000000;
    lbRenderTime->setText(QString::asprintf("%02d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60)));
  });
  mpRender->OnStatusChange = [this](TMpegPlayer *player) {
    // Running: the run button's second picture (pause); otherwise its first.
    sbRenderRun->setIcon(style()->standardIcon(player->Status() == 2 ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    if (player->Status() == 2) {
      tmRender->start();
    } else if (player->Status() == 0) {
      // Stopped (also at the end): back to the start, paused.
      tmRender->stop();
      // Rewinds to 0 and pauses, so the preview is ready to run again from the start.
      player->SetPosition(0);
      player->Pause();
      lbRenderTime->setText("00:00:00");
    } else {
      tmRender->stop();
    }
  };
  m_graph->AttachPlayer = [this](IGraphBuilder *graph) {
    // A null graph detaches the player; a graph also rebuilds the Streams menu from it.
    mpRender->SetGraphBuilder(graph);
    if (graph) SetupStreamMenu();
  };

  plRenderControl = new QWidget(this);
  lbRenderTime = new QLabel("00:00:00", plRenderControl);
  lbRenderTime->adjustSize();
  lbRenderTime->move(4, 0);
  lbRenderDuration = new QLabel("00:00:00", plRenderControl);
  // The buttons' pictures are the style's, as in the other workspaces.
  auto button = [this](const char *name, const QString &text, const QString &hint, QStyle::StandardPixmap icon) {
    auto *b = new QToolButton(plRenderControl);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(hint);
    b->setIcon(style()->standardIcon(icon));
    b->setAutoRaise(true);
    b->resize(kButtonSize, kButtonSize);
    return b;
  };
  sbRenderRun = button("sbRenderRun", "Run", "Run", QStyle::SP_MediaPlay);
  sbRenderPause = button("sbRenderPause", "Pause", "Pause", QStyle::SP_MediaPause);
  // The pause button stays hidden: the run button pauses while running.
  sbRenderPause->hide();
  sbRenderStop = button("sbRenderStop", "Stop", "Stop", QStyle::SP_MediaStop);
  // Enabled only while rows exist; the constructor starts it disabled below.
  btClear = button("btClear", "Clear", "Clear Project", QStyle::SP_DialogDiscardButton);
  btMultiplex = button("btMultiplex", "Multiplex", "Create result to a new mpeg file", QStyle::SP_DialogSaveButton);
  imgResultNowLabel = new QLabel(plRenderControl);
  imgResultNowLabel->resize(kButtonSize, kButtonSize);
  dlSave = new TOptionSaveDialog(this);
  connect(btClear, &QToolButton::clicked, this, [this] { btClearClick(); });
  connect(btMultiplex, &QToolButton::clicked, this, [this] { btMultiplexClick(); });
  connect(sbRenderRun, &QToolButton::clicked, this, [this] {
    // Status 2 is running, as OnStatusChange reads it: the run button pauses then and runs
    // otherwise.
    if (mpRender->Status() == 2) mpRender->Pause();
    else mpRender->Run();
  });
  connect(sbRenderPause, &QToolButton::clicked, this, [this] { mpRender->Pause(); });
  connect(sbRenderStop, &QToolButton::clicked, this, [this] { mpRender->Stop(); });

  pmMenu = new QMenu(this);
  QAction *view = pmMenu->addAction("View");
  pmMenu->addSeparator();
  QAction *remove = pmMenu->addAction("Remove");
  // Both actions act on m_menuRow, which the thumbnail's context-menu request sets just before the
  // menu pops up.
  connect(view, &QAction::triggered, this, [this] { ShowProperty(m_menuRow); });
  connect(remove, &QAction::triggered, this, [this] { RemoveEntry(m_menuRow); });

  m_graph->OnPreviewError = [this](HRESULT hr) {
    // The HRESULT is shown in hexadecimal.
    vcl::Prompts().MessageBox(this, QStringLiteral("ConnectPinToDecoder\r\n(return code=0x%1)").arg(uint(hr), 0, 16),
                              "ShowHresultMessage", MB_OK | MB_ICONERROR);
  };
  // Messages from the main window are answered by HandleMessage.
  vcl::HandleFromHwnd(vcl::HandleOf(this))->SetHandler([this](vcl::TMessage &m) { return HandleMessage(m); });
  // Thumbnails dropped on the scroll box go to m_dropTarget (DragOver, DragDrop).
  vcl::TDragManager::Instance().Register(MultiplexScrollBox, &m_dropTarget);
  btClear->setEnabled(false);
  UpdateButtons();
  resize(640, 420);
  LayoutFrame();
}

TfmBendimar::~TfmBendimar() {
  // Unregistered first, so no drop can arrive while rows are torn down.
  vcl::TDragManager::Instance().Unregister(MultiplexScrollBox);
  // The player lets go of the preview first: each entry removed below
  // rebuilds the preview, which must not be put back into a player (and its
  // video window into this frame) that is going.
  m_graph->AttachPlayer = nullptr;
  mpRender->SetGraphBuilder(nullptr);
  // The entries go from the last, then the graph.
  while (!m_rows.empty()) RemoveEntry(EntryCount() - 1);
  m_graph.reset();
  // The player goes after this frame: it must not call back into it.
  mpRender->OnStatusChange = nullptr;
  mpRender->OnComplete = nullptr;
  mpRender->OnVolumeChange = nullptr;
  tmRender->stop();
  // The player is deleted only after all of its hooks into this frame are cleared and the timer
  // stopped.
  delete mpRender;
}

bool TfmBendimar::TDropTarget::DragOver(QObject *source, const QPoint &) {
  // Any thumbnail, with or without video.
  return dynamic_cast<TMpegImage *>(source) != nullptr;
}

void TfmBendimar::TDropTarget::DragDrop(QObject *source, const QPoint &) {
  auto *image = dynamic_cast<TMpegImage *>(source);
  // A thumbnail without a file name is ignored; focus moves here only when the file was added.
  if (!image || image->FileName().isEmpty()) return;
  if (m_frame->AddFile(image->FileName())) m_frame->setFocus();
}

void TfmBendimar::SetupStreamMenu() {
  QAction *streams = mpRender->FindMenuItem("miStreams");
  // A player without a Streams submenu gets no menu.
  if (!streams || !streams->menu()) return;
  QMenu *menu = streams->menu();
  menu->clear();
  for (const TStreamMenuItem &item : m_graph->StreamMenu()) {
    QAction *action = menu->addAction(item.caption);
    action->setCheckable(true);
    action->setChecked(item.checked);
    const int input = item.input;
    // Each action selects its input for the preview, then rebuilds the menu, so the check marks
    // follow what the graph holds.
    connect(action, &QAction::triggered, this, [this, input] {
      m_graph->SelectPreviewSource(input);
      SetupStreamMenu();
    });
  }
  // The Streams item is disabled when the graph offers no entries.
  streams->setEnabled(!menu->isEmpty());
}

bool TfmBendimar::AddFile(const QString &path) {
  // The graph takes the file first; a negative answer leaves the frame unchanged and returns
  // false.
  const int n = m_graph->AddFile(path);
  if (n < 0) return false;
  Row row;
  // MakeThumbnail lets a caller supply the thumbnail widget; otherwise a 52 x 39 movie image is
  // decoded from the file.
  if (MakeThumbnail) {
    row.thumbnail = MakeThumbnail(m_box, path);
  } else {
    auto *image = new TMpegImage(m_box);
    image->SetFilmFace(false);
    // The picture is drawn at the control's size: the size comes first.
    image->resize(52, 39);
    image->SetFileName(path);
    image->Decode();
    row.thumbnail = image;
  }
  row.thumbnail->setCursor(Qt::PointingHandCursor);
  row.thumbnail->setContextMenuPolicy(Qt::CustomContextMenu);
  // The filter gives the thumbnail double-click properties, the hover colour and Delete to remove
  // the row.
  row.thumbnail->installEventFilter(this);
  connect(row.thumbnail, &QWidget::customContextMenuRequested, this, [this, thumb = row.thumbnail](const QPoint &p) {
    // The row is looked up when the menu is asked for, so it is right after earlier rows were
    // removed.
    m_menuRow = RowOf(thumb);
    pmMenu->popup(thumb->mapToGlobal(p));
  });
  row.label = new orvex::TShadowLabel(m_box);
  row.label->SetWideCaption(QFileInfo(path).fileName());
  row.label->SetFontColor(orvex::clWhite);
  row.label->SetAutoSize(false);
  auto *list = new TRightCheckListBox(m_box);
  list->setLayoutDirection(Qt::RightToLeft);
  for (const TMultiplexStream &s : m_graph->Entry(n).streams) {
    auto *item = new QListWidgetItem(list);
    // The stream's comma text, which the delegate splits with Fields; every stream starts
    // unchecked.
    item->setData(Qt::UserRole, QString::fromStdString(s.text));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  list->setLayoutDirection(Qt::LeftToRight);
  list->OnClickCheck = [this](TRightCheckListBox *l) { StreamCheckClick(l); };
  row.list = list;
  // Below the lowest control of the box.
  int top = 0;
  for (const Row &r : m_rows)
    for (const QWidget *w : {r.thumbnail, static_cast<QWidget *>(r.label), static_cast<QWidget *>(r.list)})
      top = std::max(top, w->geometry().bottom() + 1);
  PlaceEntry(row, top);
  for (QWidget *w : {static_cast<QWidget *>(row.label), static_cast<QWidget *>(list)}) w->show();
  row.thumbnail->show();
  // Appended last, at the index the graph's entries keep in the same order.
  m_rows.push_back(row);
  // The box grows to 10 pixels below the new list so the scroll area can reach it.
  m_box->resize(m_box->width(), row.list->geometry().bottom() + 10);
  btClear->setEnabled(true);
  UpdateButtons();
  return true;
}

int TfmBendimar::PlaceEntry(Row &row, int top) {
  // The label and the list as wide as the box less their left and 25
  // pixels; the list as high as its items at that width.
  const int left = 5 + 52 + 8;
  const int width = std::max(60, m_box->width() - left - 25);
  // The thumbnail and label sit 10 pixels below top; the list starts just under the label.
  row.thumbnail->setGeometry(5, top + 10, 52, 39);
  row.label->setGeometry(left, top + 10, width, QFontMetrics(row.label->font()).height() + 2);
  row.list->setGeometry(left, row.label->geometry().bottom() + 1, width, row.list->height());
  // The items are laid out at the new width before ContentHeight sums their size hints.
  row.list->doItemsLayout();
  row.list->resize(width, row.list->ContentHeight());
  int bottom = top;
  for (const QWidget *w : {row.thumbnail, static_cast<QWidget *>(row.label), static_cast<QWidget *>(row.list)})
    bottom = std::max(bottom, w->geometry().bottom() + 1);
  // One past the lowest control of the row, so LayoutEntries can stack the next row there.
  return bottom;
}

void TfmBendimar::LayoutEntries() {
  int top = 0;
  // Rows are stacked from the top in order, each below the one before.
  for (Row &row : m_rows) top = PlaceEntry(row, top);
  if (!m_rows.empty()) m_box->resize(m_box->width(), m_rows.back().list->geometry().bottom() + 10);
}

int TfmBendimar::RowOf(QObject *control) const {
  // Any of a row's three controls finds the row; -1 for a widget in none.
  for (size_t i = 0; i < m_rows.size(); ++i)
    if (m_rows[i].thumbnail == control || m_rows[i].label == control || m_rows[i].list == control)
      return static_cast<int>(i);
  return -1;
}

void TfmBendimar::StreamCheckClick(TRightCheckListBox *list) {
  const int n = RowOf(list);
  if (n < 0) return;
  // The graph applies the checks and records for each stream whether it took it.
  m_graph->SetStreamChecks(n, list->Checks());
  // Streams the multiplexer refused come back unchecked.
  std::vector<bool> applied;
  for (const TMultiplexStream &s : m_graph->Entry(n).streams) applied.push_back(s.checked);
  list->SetChecks(applied);
  UpdateButtons();
  // The duration label follows the preview graph's length (100 ns units to seconds); with no input
  // connected UpdateButtons has already reset it to 00:00:00.
  if (m_graph->AnyInputConnected()) {
    LONGLONG duration = 0;
    CComPtr<IMediaSeeking> seeking;
    if (m_graph->Graph()) m_graph->Graph()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
    if (seeking && SUCCEEDED(seeking->GetDuration(&duration))) {
      const LONGLONG s = duration / 10000000;
      lbRenderDuration->setText(QString::asprintf("%02d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60)));
    }
  }
}

void TfmBendimar::SetStreamChecks(int n, const std::vector<bool> &checks) {
  // An index outside the rows is ignored; otherwise the checks take the same path as a click.
  if (n < 0 || n >= EntryCount()) return;
  m_rows[static_cast<size_t>(n)].list->SetChecks(checks);
  StreamCheckClick(m_rows[static_cast<size_t>(n)].list);
}

void TfmBendimar::RemoveEntry(int n) {
  if (n < 0 || n >= EntryCount()) return;
  // Each later entry takes the place of the one before it.
  for (int i = EntryCount() - 1; i > n; --i) {
    const Row &before = m_rows[static_cast<size_t>(i - 1)], &row = m_rows[static_cast<size_t>(i)];
    const int shift = row.thumbnail->y() - before.thumbnail->y();
    for (QWidget *w : {row.thumbnail, static_cast<QWidget *>(row.label), static_cast<QWidget *>(row.list)})
      w->move(w->x(), w->y() - shift);
  }
  // A copy, so its widgets can still be deleted after the row leaves m_rows.
  Row row = m_rows[static_cast<size_t>(n)];
  m_rows.erase(m_rows.begin() + n);
  // The graph's entry goes with its pins (the list is already out of the rows).
  row.list->OnClickCheck = nullptr;
  delete row.list;
  delete row.label;
  delete row.thumbnail;
  // The graph entry goes after the widgets, at the same index, keeping rows and entries in step.
  m_graph->RemoveEntry(n);
  btClear->setEnabled(!m_rows.empty());
  UpdateButtons();
}

bool TfmBendimar::ClearProject(bool ask) {
  // With no rows there is nothing to ask, and closing may go on.
  if (m_rows.empty()) return true;
  // Anything but Yes keeps every row and answers false.
  if (ask && vcl::Prompts().MessageBox(this, "Do you want to clear the current mpeg-multiplex project?", "Clear Project",
                                       MB_YESNO) != IDYES)
    return false;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  while (!m_rows.empty()) RemoveEntry(EntryCount() - 1);
  QApplication::restoreOverrideCursor();
  return true;
}

void TfmBendimar::UpdateButtons() {
  // Preview and multiplex buttons work only while the graph has a connected input.
  const bool on = m_graph->AnyInputConnected();
  for (QToolButton *b : {btMultiplex, sbRenderRun, sbRenderStop, sbRenderPause}) b->setEnabled(on);
  if (!on) {
    lbRenderTime->setText("00:00:00");
    lbRenderDuration->setText("00:00:00");
  }
}

void TfmBendimar::ShowProperty(int n) {
  // Nothing happens for an index outside the rows or without a main window.
  if (n < 0 || n >= EntryCount() || !MainWindow) return;
  // The main window gets its own copy of the name.
  PostPathMessage(MainWindow, DM_SHOWFILEPROPERTY, m_graph->Entry(n).file.toStdU16String());
}

bool TfmBendimar::HandleMessage(vcl::TMessage &m) {
  switch (m.Msg) {
    case DM_ISFILEINUSE: {
      // WParam carries a char16_t path; Result 1 when one of the graph's entries uses that file.
      const auto *path = reinterpret_cast<const char16_t *>(m.WParam);
      m.Result = path && m_graph->IsFileInUse(QString::fromUtf16(path)) ? 1 : 0;
      return true;
    }
    case DM_QUERYCLOSEFEATURE:
      // Result 1 lets the feature close, after the user agreed to clear the project.
      m.Result = ClearProject(true) ? 1 : 0;
      return true;
    case DM_FEATURECHANGED:
      mpRender->Pause();
      return true;
    case DM_TOGGLEFULLSCREEN:
      mpRender->SetFullScreen(!mpRender->GetFullScreen());
      m.Result = 1;
      return true;
  }
  // Other messages are left to the default handling.
  return false;
}

void TfmBendimar::btMultiplexClick() {
  dlSave->TemplateName = "IDD_SMALLPANEL_BOTTOM";
  // The dialog's hooks are set again before each show.
  dlSave->OnShow = [this] { OnMPEGSaveDialogShow(); };
  dlSave->OnClose = [this] { OnMPEGSaveDialogClose(); };
  dlSave->OnTypeChange = [this] { OnMPEGSaveDialogTypeChange(); };
  dlSave->OnResize = [this] { dlSaveResize(); };
  dlSave->DefaultExt = "mpg";
  dlSave->Filter = "Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg";
  // The VOB type is offered only when the graph has DVD compliance.
  if (m_graph->HasDvdCompliance()) dlSave->Filter += "|DVD VOB Files (*.vob)|*.vob";
  dlSave->FilterIndex = 1;
  const QFileInfo first(m_graph->FirstFile());
  dlSave->Title = "Save Mpeg File as...";
  // The default name is the first file's base name with _new.
  dlSave->FileName = first.completeBaseName() + "_new";
  dlSave->InputPaths.clear();
  for (int i = 0; i < m_graph->EntryCount(); ++i) dlSave->InputPaths << m_graph->Entry(i).file;
  // The main window is asked for its configured save folder; with no main window, no answer or an
  // empty folder, the first file's folder is used.
  WCHAR folder[kConfigurePathUnits] = {};
  if (MainWindow && vcl::SendMessageW(MainWindow, DM_CONFIGURE_SAVEPATH, reinterpret_cast<WPARAM>(folder), 0) && folder[0])
    dlSave->InitialDir = QString::fromUtf16(folder);
  else
    dlSave->InitialDir = first.path();
  // Reset here, so only a type change in this dialog turns DVD packing on.
  m_dvdPackingChosen = false;
  if (!dlSave->Execute()) {
    // The preview always runs without DVD packing.
    m_graph->SetDvdPacking(false);
    return;
  }
  const QString path = dlSave->FileName;
  if (MainWindow) {
    // The chosen folder goes back to the main window, cut to kConfigurePathUnits - 1 units.
    std::u16string chosen = QFileInfo(path).path().left(kConfigurePathUnits - 1).toStdU16String();
    vcl::SendMessageW(MainWindow, DM_CONFIGURE_SAVEPATH, reinterpret_cast<WPARAM>(chosen.c_str()), 1);
  }
  // DVD packing exactly when the type last chosen in the dialog was ".vob".
  QString error;
  // The Runner hook, when set, runs the render instead of a render window.
  const int result = m_graph->Write(path, m_dvdPackingChosen, Runner ? Runner : RenderWindowRunner(this), &error);
  // Every failure says why, a completed write that could not replace the
  // target included; a cancel by the user says nothing.
  if (result != 1 && !error.isEmpty()) vcl::Prompts().MessageBox(this, error, "Error", MB_OK | MB_ICONERROR);
  // Posted after every attempt, whatever the result.
  if (MainWindow) vcl::PostWindowMessage(MainWindow, DM_FILECREATED, 0, 0);
}

void TfmBendimar::OnMPEGSaveDialogShow() {
  // Controls from an earlier show are deleted before the new option button is added.
  OnMPEGSaveDialogClose();
  btOption = NewOptionButton(dlSave->OptionPanel());
  connect(btOption, &QPushButton::clicked, this, [this] { btOptionClick(); });
  btOption->show();
  dlSaveResize();
  // A first file with a .vob suffix preselects the VOB type, when the filter list has it.
  if (QFileInfo(m_graph->FirstFile()).suffix().compare("vob", Qt::CaseInsensitive) == 0) {
    const int vob = TOptionSaveDialog::FilterIndexOfExt(dlSave->Filter, ".vob");
    if (vob > 0) dlSave->FilterIndex = vob;  // the dialog applies it as a choice of the user's
  }
}

void TfmBendimar::OnMPEGSaveDialogClose() {
  // Deletes every direct child of the option panel, so the next show starts empty.
  for (QWidget *control : dlSave->OptionPanel()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) delete control;
  btOption = nullptr;
}

void TfmBendimar::OnMPEGSaveDialogTypeChange() {
  // The multiplexer takes the flag only while stopped, and the preview may
  // be paused now: the save sets it again once it has stopped the graph.
  m_dvdPackingChosen = dlSave->FilterExt().compare(".vob", Qt::CaseInsensitive) == 0;
  m_graph->SetDvdPacking(m_dvdPackingChosen);
}

void TfmBendimar::dlSaveResize() { PlaceOptionButton(btOption, dlSave->OkButton()); }

void TfmBendimar::btOptionClick() {
  // Without a multiplexer there is no page to show.
  IBaseFilter *mux = m_graph->Multiplexer();
  if (!mux) return;
  vcl::InstallDialogHost();
  IUnknown *object = mux;
  // Shows the multiplexer's property page, with only the multiplexer as its object.
  vcl::OleCreatePropertyFrame(vcl::HandleOf(this), 0, 0, u"Option", 1, &object, 1, &CLSID_MultiplexPropertyPage, 0, 0,
                              nullptr);
}

void TfmBendimar::LayoutFrame() {
  // The player is the frame's width less 50, at most 350; the box takes the
  // rest, at least 50.
  const int playerWidth = std::clamp(width() - 50, 0, 350);
  // Example: width 640 gives a player of 350 and a box of 290; width 300 gives 250 and 50.
  const int boxWidth = std::max(50, width() - playerWidth);
  MultiplexScrollBox->setGeometry(0, 0, boxWidth, height());
  // The box is 20 pixels narrower than the scroll area, at least 100; rows are laid out again only
  // when that width changed.
  if (const int boxContent = std::max(100, boxWidth - 20); boxContent != m_box->width()) {
    // The entries made so far take the new width.
    m_box->resize(boxContent, m_box->height());
    LayoutEntries();
  }
  mpRender->setGeometry(boxWidth, 0, playerWidth, std::max(0, height() - kPanelHeight));
  int panelWidth = mpRender->width(), panelHeight = kPanelHeight;  // the player's, after its own minimum
  // May only widen the panel, so the time label always fits.
  plRenderControlCanResize(panelWidth, panelHeight);
  plRenderControl->setGeometry(boxWidth, height() - kPanelHeight, panelWidth, panelHeight);
  plRenderControlResize();
}

bool TfmBendimar::plRenderControlCanResize(int &newWidth, int &newHeight) const {
  newHeight = kPanelHeight;
  // The height is fixed; the width reaches at least the time label's right edge.
  newWidth = std::max(newWidth, lbRenderTime->geometry().right() + 1);
  return true;
}

void TfmBendimar::plRenderControlResize() {
  const int w = plRenderControl->width();
  lbRenderTime->adjustSize();
  lbRenderTime->move(4, 0);
  int x = 4;
  // Run, stop and clear go left to right along the panel's bottom; the hidden pause button is not
  // placed.
  for (QToolButton *b : {sbRenderRun, sbRenderStop, btClear}) {
    b->move(x, kPanelHeight - kButtonSize - 1);
    x += b->width() + 2;
  }
  lbRenderDuration->adjustSize();
  // The duration label and the multiplex button keep to the right edge, the result picture just
  // left of the button.
  lbRenderDuration->move(w - 4 - lbRenderDuration->width(), 0);
  btMultiplex->move(w - 4 - btMultiplex->width(), kPanelHeight - kButtonSize - 1);
  imgResultNowLabel->move(btMultiplex->x() - 4 - imgResultNowLabel->width(), btMultiplex->y());
}

void TfmBendimar::resizeEvent(QResizeEvent *event) {
  QFrame::resizeEvent(event);
  LayoutFrame();
}

void TfmBendimar::dragEnterEvent(QDragEnterEvent *event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TfmBendimar::dropEvent(QDropEvent *event) {
  for (const QUrl &url : event->mimeData()->urls())
    if (url.isLocalFile()) AddFile(url.toLocalFile());
  event->acceptProposedAction();
}

bool TfmBendimar::eventFilter(QObject *watched, QEvent *event) {
  const int n = RowOf(watched);
  // A double click on any watched control of a row shows its file's properties.
  if (n >= 0 && event->type() == QEvent::MouseButtonDblClick) {
    ShowProperty(n);
    return true;
  }
  if (n >= 0 && watched == m_rows[static_cast<size_t>(n)].thumbnail &&
      (event->type() == QEvent::Enter || event->type() == QEvent::Leave))
    m_rows[static_cast<size_t>(n)].label->SetFontColor(event->type() == QEvent::Enter ? 0x00FFFF : orvex::clWhite);
  if (n >= 0 && event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
    RemoveEntry(n);
    // The watched control was deleted with its row, so the event stops here.
    return true;
  }
  return QFrame::eventFilter(watched, event);
}
