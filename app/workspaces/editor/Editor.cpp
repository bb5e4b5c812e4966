/*
 * The real-time editor panel. A dropped file plays in the source player and is marked with in and
 * out points on its track bar; each copy appends the marked clip to a temporary project script,
 * which the render player then plays. Mark, step and track-bar handlers keep the player position,
 * the track-bar selection and the mark captions in step; the selection is held in physical
 * positions and the marks in time. The project path, the mark times, the remembered pin choices
 * and volumes, and the save helper m_save stay shared until ClearProject resets them and deletes
 * the script. Player status 2 is treated as running, 1 as paused, 0 as stopped and a negative
 * status as no usable file.
 */
#include "Editor.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <vector>

#include "EditorProject.h"
#include "MouseBlock.h"
#include "Movieimage.h"
#include "OptionSaveDialog.h"
#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "ProgramUtilities.h"
#include "Shwrapper.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"
#include "labels/Shadowlabel.h"
#include "stream/KVTScriptFile.h"
#include "trackbar/Graphictrackbar.h"
#include "vcl/messages.h"
#include "vcl/msgtext.h"
#include "vcl/prompt.h"
#include "vcl/threads.h"

namespace {

// This is the smallest panel height. LayoutControls grows it when the mark captions need a row of
// their own.
constexpr int kPanelHeight = 74;
// Horizontal gap between the source half and the render half of the window.
constexpr int kGap = 9;

void Beep() { QApplication::beep(); }

QToolButton *Button(QWidget *parent, const QString &text, const QString &hint) {
  auto *button = new QToolButton(parent);
  button->setText(text);
  button->setToolTip(hint);
  button->setAutoRaise(false);
  return button;
}

// A question about an HRESULT, as the program asks it: the step text, the
// code and its text; the answer button.
int AskHresult(QWidget *owner, HRESULT hr, const QString &step, UINT type) {
  // The code is printed as unsigned hex, for example "80004005" for E_FAIL. An HRESULT with no
  // known text is described as "Unknown".
  const QString text = vcl::HResultText(hr);
  const QString code = QString::number(static_cast<unsigned>(hr), 16);
  return vcl::Prompts().MessageBox(
      owner, step + QStringLiteral("\r\n(return code=0x%1): %2").arg(code, text.isEmpty() ? "Unknown" : text),
      QStringLiteral("ShowHresultMessage"), type);
}

// A mark or copy that the source refused because the clip would hold nothing
// or run backwards: the user is told why; other refusals only beep.
void ReportRefusal(QWidget *owner, HRESULT hr, const QString &step) {
  // Only these two codes reach the user as a message box.
  if (hr == KVT_E_SEGMENT_EMPTY || hr == KVT_E_MARKS_REVERSED)
    AskHresult(owner, hr, step, MB_OK | MB_ICONERROR);
  else
    Beep();
}

// Holds the wait cursor for one scope, and restores it on every way out, early returns included.
class TWaitCursor {
 public:
  TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
};

}  // namespace

// Passes the drag manager's calls for the source player on to the editor's handlers.
class TfmEditor::TSourceDropTarget : public vcl::IDragTarget {
 public:
  explicit TSourceDropTarget(TfmEditor *owner) : m_owner(owner) {}
  bool DragOver(QObject *source, const QPoint &) override { return m_owner->mpSourceDragOver(source); }
  void DragDrop(QObject *source, const QPoint &) override { m_owner->mpSourceDragDropImage(source); }

 private:
  TfmEditor *m_owner;
};

namespace {

// Added to the source player's tool tip once a file is loaded.
constexpr QStringView kSourceHintTail = u" [rotate the mouse wheel to change volume]";

// Each player is set up to show all stream types and to keep the screen saver off while it plays.
TMpegPlayer *NewPlayer(QWidget *parent, const char *name, const QString &caption) {
  auto *player = new TMpegPlayer(parent);
  player->setObjectName(QString::fromLatin1(name));
  player->SetCaption(caption);
  player->SetOptions(kAllStreamTypes);
  player->DisableScreenSaver = true;
  player->VideoWindowFixed = tvsBoth;
  return player;
}

// The stream list of a file as its thumbnail would carry it (task memory:
// the caller frees it with FreeMpegStreams); false when it cannot be read.
bool ReadDroppedStreams(const QString &path, MPEGSTREAMS *streams) {
  *streams = MPEGSTREAMS{};
  // Creates a fresh source filter, loads the file into it and reads its stream list through the
  // property set. Any failure returns false and leaves the list in its zero state.
  CComPtr<IBaseFilter> source;
  if (FAILED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void **>(&source))))
    return false;
  CComPtr<IFileSourceFilter> load;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
  // The UTF-16 copy must stay alive until Load has returned, because the call reads its buffer.
  const std::u16string wide = path.toStdU16String();
  if (!load || FAILED(load->Load(reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr))) return false;
  CComPtr<IKsPropertySet> control;
  source->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&control));
  DWORD returned = 0;
  if (!control || FAILED(control->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_STREAMS, nullptr, 0, streams,
                                      sizeof(*streams), &returned))) {
    *streams = MPEGSTREAMS{};
    return false;
  }
  return true;
}

// Uses the player's own frame rate, so the same time can read differently in the two players.
QString TimeText(TMpegPlayer *player, LONGLONG time) { return FormatTimeCode(time, player->VideoFPS()); }

}  // namespace

TfmEditor::TfmEditor(QWidget *parent) : QFrame(parent) {
  setObjectName(QStringLiteral("fmEditor"));
  // The controls must exist before resize, because resize runs LayoutControls through resizeEvent.
  BuildControls();
  m_saveOptions.Owner = this;
  m_handle = vcl::HandleOf(this);
  if (auto *handle = vcl::HandleFromHwnd(m_handle))
    handle->SetHandler([this](vcl::TMessage &message) { return Dispatch(message); });
  m_dropTarget = std::make_unique<TSourceDropTarget>(this);
  vcl::TDragManager::Instance().Register(mpSource, m_dropTarget.get());
  // Puts every control into its empty-project state before the first drop.
  ClearProject(false);
  resize(760, 420);
  // Removed folders, media and drives under the drives folder, renames.
  WriteTraceLine(QStringLiteral("TfmEditor::CreateWnd SHChangeNotifyEntry start\r\n"));
  LPITEMIDLIST drives = nullptr;
  if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives)) && drives) {
    SHChangeNotifyEntry entry{drives, TRUE};
    // Notifications arrive as DM_SHELLNOTIFY and are handled by DoShellNotify. The item list is
    // freed straight away.
    m_shellNotify = RegisterShellChangeNotify(m_handle, SHCNRF_ShellLevel, 0x000200F1, DM_SHELLNOTIFY, 1, &entry);
    ILFree(drives);
  }
  WriteTraceLine(QStringLiteral("TfmEditor::CreateWnd SHChangeNotifyEntry complete\r\n"));
}

TfmEditor::~TfmEditor() {
  // Notifications are turned off first, so none reaches an editor that is being torn down.
  if (m_shellNotify) DeregisterShellChangeNotify(m_shellNotify);
  vcl::TDragManager::Instance().Unregister(mpSource);
  // Releases both files and deletes the temporary project script.
  ClearProject(false);
  tmSource->SetEnabled(false);
  tmRender->SetEnabled(false);
  // The players outlive this body (children go last): they tell nobody.
  for (TMpegPlayer *player : {mpSource, mpRender})
    player->OnComplete = player->OnStatusChange = player->OnConnectChange = player->OnVolumeChange = nullptr;
}

// Creates both players, their timers and both control panels, and wires every event to its
// handler. Pin choices and volumes are recorded whenever a player's connections or volume change,
// so a later file can be given the same choices.
void TfmEditor::BuildControls() {
  mpSource = NewPlayer(this, "mpSource", QStringLiteral("Drag Mpeg file to here"));
  mpRender = NewPlayer(this, "mpRender", QStringLiteral("Result Window"));
  mpSource->OnComplete = [this](TMpegPlayer *) { mpSourceComplete(); };
  mpRender->OnComplete = [this](TMpegPlayer *) { mpRenderComplete(); };
  mpSource->OnStatusChange = [this](TMpegPlayer *) { mpSourceStatusChange(); };
  mpRender->OnStatusChange = [this](TMpegPlayer *) { mpRenderStatusChange(); };
  mpSource->OnConnectChange = [this](TMpegPlayer *p) { RecordConnectedPins(p, m_sourcePins); };
  mpRender->OnConnectChange = [this](TMpegPlayer *p) { RecordConnectedPins(p, m_renderPins); };
  mpSource->OnVolumeChange = [this](TMpegPlayer *p) { m_sourceVolume = p->GetVolume(); };
  mpRender->OnVolumeChange = [this](TMpegPlayer *p) { m_renderVolume = p->GetVolume(); };

  tmSource = new vcl::TTimer(this);
  // Both timers poll the position every 500 ms. They run only while their player is running, and
  // the status handlers turn them on and off.
  tmSource->SetInterval(500);
  tmSource->SetEnabled(false);
  tmSource->OnTimer = [this] { tmSourceTimer(); };
  tmRender = new vcl::TTimer(this);
  tmRender->SetInterval(500);
  tmRender->SetEnabled(false);
  tmRender->OnTimer = [this] { tmRenderTimer(); };

  plSourceControl = new QFrame(this);
  plSourceControl->setObjectName(QStringLiteral("plSourceControl"));
  plSourceControl->setFrameShape(QFrame::StyledPanel);
  tbSource = new orvex::TGraphicTrackBar(plSourceControl);
  tbSource->setToolTip(QStringLiteral("rotate mouse wheel to step forward/backward") + QStringLiteral("\r\n") +
                       QStringLiteral("press 'ctrl' key and rotate mouse wheel to change the scale range"));
  // Lets Ctrl with the wheel zoom the bar's track range; tbSourceTrackRangeChanged shows the new
  // range.
  tbSource->SetEnableTrackRangeChange(true);
  lbSourceTime = new QLabel(FormatTimeCode(0, -1), plSourceControl);
  lbSourceDuration = new QLabel(FormatTimeCode(0, -1), plSourceControl);
  lbMarkIn = new QLabel(QStringLiteral("Mark In"), plSourceControl);
  lbMarkOut = new QLabel(QStringLiteral("Mark Out"), plSourceControl);
  slMin = new QLabel(QStringLiteral("0"), plSourceControl);
  slMax = new QLabel(QStringLiteral("0"), plSourceControl);
  slTrackRange = new QLabel(QStringLiteral("none"), plSourceControl);
  slTrackRange->setAlignment(Qt::AlignCenter);
  sbSourceRun = Button(plSourceControl, QStringLiteral(">"), QStringLiteral("Run"));
  sbSourceRun->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  sbSourceStop = Button(plSourceControl, QStringLiteral("[]"), QStringLiteral("Stop"));
  sbSourceStop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
  sbStepBack = Button(plSourceControl, QStringLiteral("<|"), QString());
  sbStepFront = Button(plSourceControl, QStringLiteral("|>"), QString());
  sbMarkIn = Button(plSourceControl, QStringLiteral("["), QStringLiteral("Mark In"));
  sbMarkOut = Button(plSourceControl, QStringLiteral("]"), QStringLiteral("Mark Out"));
  aaRecord = Button(plSourceControl, QStringLiteral(">>"), QStringLiteral("Copy the marked clip"));
  connect(sbSourceRun, &QToolButton::clicked, this, &TfmEditor::sbSourceRunClick);
  connect(sbSourceStop, &QToolButton::clicked, this, &TfmEditor::sbSourceStopClick);
  // The step buttons act on press rather than click, so holding one down repeats the step.
  StepButtonDown(sbStepBack, -1);
  StepButtonDown(sbStepFront, 1);
  connect(sbMarkIn, &QToolButton::clicked, this, &TfmEditor::sbMarkInClick);
  connect(sbMarkOut, &QToolButton::clicked, this, &TfmEditor::sbMarkOutClick);
  connect(aaRecord, &QToolButton::clicked, this, &TfmEditor::aaRecordClick);
  tbSource->OnChange = [this](QObject *) { tbSourceChange(); };
  tbSource->OnMouseDown = [this](QMouseEvent *) { tbSourceMouseDown(); };
  tbSource->OnMouseUp = [this](QMouseEvent *) { tbSourceMouseUp(); };
  tbSource->OnTrackRangeChanged = [this](QObject *) { tbSourceTrackRangeChanged(); };
  tbSource->OnMouseWheel = [this](QWheelEvent *event) { return tbSourceMouseWheel(event); };

  plRenderControl = new QFrame(this);
  plRenderControl->setObjectName(QStringLiteral("plRenderControl"));
  plRenderControl->setFrameShape(QFrame::StyledPanel);
  tbRender = new orvex::TGraphicTrackBar(plRenderControl);
  lbRenderTime = new QLabel(FormatTimeCode(0, -1), plRenderControl);
  lbRenderDuration = new QLabel(FormatTimeCode(0, -1), plRenderControl);
  sbRenderRun = Button(plRenderControl, QStringLiteral(">"), QStringLiteral("Run"));
  sbRenderRun->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  sbRenderStop = Button(plRenderControl, QStringLiteral("[]"), QStringLiteral("Stop"));
  sbRenderStop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
  aaCancel = Button(plRenderControl, QStringLiteral("Undo"), QStringLiteral("Undo last copy"));
  aaClear = Button(plRenderControl, QStringLiteral("Clear"), QStringLiteral("Clear Project"));
  aaSave = Button(plRenderControl, QStringLiteral("Save"), QStringLiteral("Create new file"));
  connect(sbRenderRun, &QToolButton::clicked, this, &TfmEditor::sbRenderRunClick);
  connect(sbRenderStop, &QToolButton::clicked, this, &TfmEditor::sbRenderStopClick);
  connect(aaCancel, &QToolButton::clicked, this, &TfmEditor::aaCancelClick);
  connect(aaClear, &QToolButton::clicked, this, &TfmEditor::aaClearClick);
  connect(aaSave, &QToolButton::clicked, this, &TfmEditor::aaSaveClick);
  tbRender->OnChange = [this](QObject *) { tbRenderChange(); };
  tbRender->OnMouseDown = [this](QMouseEvent *) { tbRenderMouseDown(); };
  tbRender->OnMouseUp = [this](QMouseEvent *) { tbRenderMouseUp(); };
}

// A step on press; held down, the button repeats after half a second, one
// step per round of 10 ms.
void TfmEditor::StepButtonDown(QToolButton *button, int direction) {
  button->setAutoRepeat(true);
  button->setAutoRepeatDelay(500);
  button->setAutoRepeatInterval(10);
  connect(button, &QToolButton::pressed, this, [this, direction] { StepSourceFrame(direction); });
}

// Returns true when the message was handled here, with message.Result set where the sender reads
// it.
bool TfmEditor::Dispatch(vcl::TMessage &message) {
  switch (message.Msg) {
    case WM_DESTROY:
      // Returns false after clearing, so the window's own destroy handling still runs.
      ClearProject(false);
      return false;
    case DM_ISFILEINUSE: {
      const auto *path = reinterpret_cast<const char16_t *>(message.WParam);
      // A null path counts as not in use.
      message.Result = path && DoIsFileInUse(QString::fromUtf16(path)) ? 1 : 0;
      return true;
    }
    case DM_FEATURECHANGED:
      DoPausePlayers();
      return true;
    case DM_SHELLNOTIFY:
      DoShellNotify(reinterpret_cast<const LPCITEMIDLIST *>(message.WParam), static_cast<LONG>(message.LParam));
      return true;
    case DM_QUERYCLOSEFEATURE:
      // Closing is allowed only when nothing is loaded or the user agrees to clear the project.
      message.Result = ClearProject(true) ? 1 : 0;
      return true;
    case DM_TOGGLEFULLSCREEN:
      DoToggleFullScreen();
      message.Result = 1;
      return true;
    default:
      return false;
  }
}

void TfmEditor::DoShellNotify(const LPCITEMIDLIST *lists, LONG event) {
  // Remove folder, media removed, drive removed.
  if (!lists || !(event == 0x10 || event == 0x40 || event == 0x80)) return;
  // Only the first item of the notification is looked at. The project is cleared only when that
  // path is a file one of the players holds.
  const QString path = shell::PathFromList(lists[0]);
  if (!path.isEmpty() && DoIsFileInUse(path)) ClearProject(false);
}

void TfmEditor::DoPausePlayers() {
  mpSource->Pause();
  mpRender->Pause();
}

void TfmEditor::DoToggleFullScreen() {
  // The player with the higher status wins, so a running player beats a paused one. On a tie the
  // render player is chosen.
  TMpegPlayer *player = mpSource->Status() > mpRender->Status() ? mpSource : mpRender;
  player->SetFullScreen(!player->GetFullScreen());
}

void TfmEditor::resizeEvent(QResizeEvent *event) {
  QFrame::resizeEvent(event);
  LayoutControls();
}

// The panels are measured in the font: a new one lays them out again.
void TfmEditor::changeEvent(QEvent *event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::FontChange) LayoutControls();
}

// The panels are laid out from the font's metrics: rows as high as a line of
// text, times and mark captions as wide as the widest time, buttons as wide
// as their text. The mark captions stand left of the source buttons when
// they fit there, else on a row of their own below them.
void TfmEditor::LayoutControls() {
  const int w = width(), h = height();
  // For a width of 760, the source half gets (760 − 9) / 2 = 375 and the render half gets 376.
  const int sourceWidth = (w - kGap) / 2, renderWidth = w - kGap - sourceWidth;
  const QFontMetrics fm(font());
  const int line = fm.height() + 2;
  const int buttonHeight = std::max(26, fm.height() + 8);
  // Wide enough for the longest time text, either current mark caption, and "Mark Out", plus 6.
  const int textWidth = std::max({fm.horizontalAdvance(QStringLiteral("88:88:88:88")),
                                  fm.horizontalAdvance(lbMarkIn->text()), fm.horizontalAdvance(lbMarkOut->text()),
                                  fm.horizontalAdvance(QStringLiteral("Mark Out"))}) +
                        6;
  auto buttonWidth = [&](QToolButton *button, int least) {
    // An icon-only button keeps its given least width, whatever its text.
    if (!button->icon().isNull() && button->toolButtonStyle() == Qt::ToolButtonIconOnly) return least;
    return std::max(least, fm.horizontalAdvance(button->text()) + 12);
  };
  // Buttons from the right edge leftwards; a group gap of 5 before each
  // group but the first.
  auto placeRow = [&](int right, int y, std::initializer_list<std::pair<QToolButton *, int>> buttons,
                      std::initializer_list<size_t> groupStarts) {
    std::vector<std::pair<QToolButton *, int>> list(buttons);
    std::vector<size_t> starts(groupStarts);
    int x = right;
    // Walks from the last button to the first. When the current index starts a group, 5 pixels are
    // left before moving on. Groups {2, 4, 6} split the source row into run/stop, the two step
    // buttons, the two marks, and copy. The return value is the left edge of the first button.
    for (size_t i = list.size(); i-- > 0;) {
      const int bw = buttonWidth(list[i].first, list[i].second);
      x -= bw;
      list[i].first->setGeometry(x, y, bw, buttonHeight);
      if (i > 0 && std::find(starts.begin(), starts.end(), i) != starts.end()) x -= 5;
    }
    return x;
  };

  // With a line of 15, the time row starts at 41 and the button row at 58.
  const int trackTop = 4, scaleTop = 26, timeTop = scaleTop + line, buttonTop = timeTop + line + 2;
  tbSource->SetBounds(2, trackTop, sourceWidth - 4, 22);
  const int scaleWidth = std::max(40, fm.horizontalAdvance(QStringLiteral("88888")) + 4);
  const int rangeWidth = std::max(80, fm.horizontalAdvance(slTrackRange->text()) + 8);
  slMin->setGeometry(4, scaleTop, scaleWidth, line);
  slMax->setGeometry(sourceWidth - 4 - scaleWidth, scaleTop, scaleWidth, line);
  slMax->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  slTrackRange->setGeometry(sourceWidth / 2 - rangeWidth / 2, scaleTop, rangeWidth, line);
  lbSourceTime->setGeometry(4, timeTop, textWidth, line);
  lbSourceDuration->setGeometry(sourceWidth - 4 - textWidth, timeTop, textWidth, line);
  lbSourceDuration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  const int firstButton = placeRow(sourceWidth - 5, buttonTop,
                                   {{sbSourceRun, 24}, {sbSourceStop, 24}, {sbStepBack, 24}, {sbStepFront, 24},
                                    {sbMarkIn, 24}, {sbMarkOut, 24}, {aaRecord, 30}},
                                   {2, 4, 6});
  // Both mark captions need 4 + 2 × textWidth + 8 pixels left of the first button. With textWidth
  // 70, the first button must start at 152 or further right.
  const bool marksBeside = 4 + 2 * textWidth + 4 + 4 <= firstButton;
  const int markTop = marksBeside ? buttonTop + (buttonHeight - line) / 2 : buttonTop + buttonHeight + 2;
  lbMarkIn->setGeometry(4, markTop, textWidth, line);
  lbMarkOut->setGeometry(4 + textWidth + 4, markTop, textWidth, line);

  tbRender->SetBounds(2, trackTop, renderWidth - 4, 22);
  lbRenderTime->setGeometry(4, timeTop, textWidth, line);
  lbRenderDuration->setGeometry(renderWidth - 4 - textWidth, timeTop, textWidth, line);
  lbRenderDuration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  placeRow(renderWidth - 4, buttonTop,
           {{sbRenderRun, 24}, {sbRenderStop, 24}, {aaCancel, 44}, {aaClear, 44}, {aaSave, 44}}, {2, 3, 4});

  // With a 13-pixel font the buttons are 26 high, so a panel with the marks beside them is 58 + 26
  // + 4 = 88 high, which beats the minimum of 74.
  const int panelHeight = std::max(kPanelHeight, (marksBeside ? buttonTop + buttonHeight : markTop + line) + 4);
  // The players get whatever height is left, and never less than zero.
  const int playerHeight = std::max(0, h - panelHeight);
  mpSource->setGeometry(0, 0, sourceWidth, playerHeight);
  mpRender->setGeometry(sourceWidth + kGap, 0, renderWidth, playerHeight);
  plSourceControl->setGeometry(0, playerHeight, sourceWidth, panelHeight);
  plRenderControl->setGeometry(sourceWidth + kGap, playerHeight, renderWidth, panelHeight);
}

void TfmEditor::EnableSourceControls(bool on) {
  for (QWidget *w : {static_cast<QWidget *>(sbSourceRun), static_cast<QWidget *>(sbSourceStop),
                     static_cast<QWidget *>(sbStepBack), static_cast<QWidget *>(sbStepFront),
                     static_cast<QWidget *>(sbMarkIn), static_cast<QWidget *>(sbMarkOut)})
    w->setEnabled(on);
  // Copy is only switched off here. UpdateMarkCaptions switches it on once the marks make a clip.
  if (!on) aaRecord->setEnabled(false);
}

void TfmEditor::EnableRenderControls(bool on) {
  for (QWidget *w : {static_cast<QWidget *>(sbRenderRun), static_cast<QWidget *>(sbRenderStop),
                     static_cast<QWidget *>(aaCancel), static_cast<QWidget *>(aaClear),
                     static_cast<QWidget *>(aaSave)})
    w->setEnabled(on);
}

bool TfmEditor::RecordEnabled() const { return aaRecord->isEnabled(); }

QString TfmEditor::SourceTimeText() const { return lbSourceTime->text(); }
QString TfmEditor::RenderTimeText() const { return lbRenderTime->text(); }
QString TfmEditor::RenderDurationText() const { return lbRenderDuration->text(); }

void TfmEditor::ShowSourceTime() { lbSourceTime->setText(TimeText(mpSource, mpSource->GetPosition())); }
void TfmEditor::ShowRenderTime() { lbRenderTime->setText(TimeText(mpRender, mpRender->GetPosition())); }

void TfmEditor::UpdateMarkCaptions() {
  // A negative mark time means "not set", and the mark's name is shown instead of a time.
  lbMarkIn->setText(m_inTime >= 0 ? TimeText(mpSource, m_inTime) : QStringLiteral("Mark In"));
  lbMarkOut->setText(m_outTime >= 0 ? TimeText(mpSource, m_outTime) : QStringLiteral("Mark Out"));
  // Copy is enabled only when the selection has positive length.
  const bool ready = tbSource->SelStart() < tbSource->SelEnd();
  aaRecord->setEnabled(ready);
  // Marks that make a clip stand out; otherwise they are greyed.
  for (QLabel *label : {lbMarkIn, lbMarkOut}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ready ? QColor(Qt::darkGreen) : QColor(0x80, 0x80, 0x80));
    label->setPalette(palette);
  }
}

bool TfmEditor::DoIsFileInUse(const QString &path) const {
  return mpSource->DoesFileInUsing(path) || mpRender->DoesFileInUsing(path);
}

// ---- Dropping files --------------------------------------------------------------------------

bool TfmEditor::mpSourceDragOver(QObject *source) {
  // Only thumbnails of files that carry video are accepted.
  auto *image = dynamic_cast<TMpegImage *>(source);
  return image && (image->KindFlags() & kKindVideo) != 0;
}

void TfmEditor::mpSourceDragDropImage(QObject *source) {
  auto *image = dynamic_cast<TMpegImage *>(source);
  if (!image) return;
  mpSourceDragDrop(image->FileName(), &image->Streams());
}

// A file dropped from outside has no thumbnail, so its stream list is read from the file. Without
// one, the compatibility check is skipped.
void TfmEditor::DropFile(const QString &file) {
  MPEGSTREAMS streams{};
  const bool have = ReadDroppedStreams(file, &streams);
  mpSourceDragDrop(file, have ? &streams : nullptr);
  FreeMpegStreams(&streams);
}

void TfmEditor::mpSourceDragDrop(const QString &file, const MPEGSTREAMS *streams) {
  // Dropping the file that is already loaded does nothing.
  if (file == mpSource->GetFileName()) return;
  // Only a project that holds a segment is checked: the first file of a new
  // project never is.
  if (!m_projectPath.isEmpty() && ProjectHasSegments(m_projectPath) && mpSource->StreamList().dwStreamCount > 0 &&
      streams) {
    // GetCompatiblity is given a copy, so the caller's list is never passed out as writable.
    MPEGSTREAMS copy = *streams;
    const HRESULT answer = mpSource->GetCompatiblity(&copy);
    if (FAILED(answer)) {
      if (AskHresult(this, answer,
                     file + QStringLiteral(" is incompatible with current project.\nDo you want to clear the editing project?"),
                     MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return;
      ClearProject(false);
    } else if (answer != S_OK) {
      return;
    }
  }
  if (m_projectPath.isEmpty()) {
    // The name only: the first copy makes the file.
    m_projectPath = MakeTempFileName(QStringLiteral("edt"), QStringLiteral(".kvt"));
    // No usable temporary name means no project, so the file is not loaded.
    if (m_projectPath.isEmpty()) {
      vcl::Prompts().MessageBox(this, QStringLiteral("The temporary folder cannot be used."),
                                QStringLiteral("Real-Time Editor"), MB_OK | MB_ICONERROR);
      return;
    }
  }
  {
    // The wait cursor covers only the load itself. The load's result is checked outside this
    // scope.
    TWaitCursor wait;
    mpSource->SetFileName(file);
  }
  // A failed load returns early, before the controls below are set up.
  if (mpSource->Status() < 0) return;
  {
    TWaitCursor wait;
    EnableSourceControls(true);
    lbSourceDuration->setText(TimeText(mpSource, mpSource->GetDuration()));
    tbSource->SetMin(0);
    // The range is at least 1, so the bar stays usable even when the physical duration is 0.
    tbSource->SetMax(std::max<LONGLONG>(1, mpSource->GetPhysicalDuration()));
    tbSourceTrackRangeChanged();
    tbSource->SetPosition(0);
    tbSource->SetSelStart(0);
    tbSource->SetSelEnd(0);
    tbSource->setEnabled(true);
    // −1 marks both points as unset. UpdateMarkCaptions then greys the captions and Copy stays
    // off.
    m_inTime = m_outTime = -1;
    UpdateMarkCaptions();
    aaRecord->setEnabled(false);
    mpSource->Pause();
    mpSource->SetCursor(Qt::PointingHandCursor);
    lbSourceTime->setText(TimeText(mpSource, 0));
    // −1 means no press is in progress, so the track-bar changes made above do not seek the
    // player.
    m_sourceStatusAtPress = -1;
  }
  // The first source of a project sets the save dialog's default name and folder.
  if (m_firstSourcePath.isEmpty()) m_firstSourcePath = file;
  // The stream choices and volume from an earlier source are applied to the new file.
  RestorePlayerChoices(mpSource, m_sourcePins, m_sourceVolume);
  if (QWidget *form = window()) form->setFocus();
  update();
}

// ---- Marks ---------------------------------------------------------------------------------------

void TfmEditor::tbSourceTrackRangeChanged() {
  // The scale labels show the bar's positions in units of 1048576. A maximum of 734003200 reads
  // "700", and a track range of 0 reads "none".
  constexpr LONGLONG kMB = 1048576;
  slMin->setText(QString::number(tbSource->Min() / kMB));
  slMax->setText(QString::number(tbSource->Max() / kMB));
  const LONGLONG range = tbSource->TrackRange();
  slTrackRange->setText(range > 0 ? QString::number(range / kMB) + QStringLiteral("MB") : QStringLiteral("none"));
  slTrackRange->setEnabled(range > 0);
}

void TfmEditor::sbMarkInClick() {
  if (mpSource->Status() < 0) return;
  TWaitCursor wait;
  mpSource->Pause();
  // The position is read again after seeking to it, so p is where the player actually settled,
  // which may differ from the value first read.
  mpSource->SetPhysicalPosition(mpSource->GetPhysicalPosition());
  const LONGLONG p = mpSource->GetPhysicalPosition();
  ShowSourceTime();
  // The out mark is dropped when none is set, when p would lie past it, or when the selection is
  // empty exactly at p. For example, with a selection of 100..200, marking in at 250 moves the out
  // mark to the end of the file.
  const bool dropOther = m_outTime < 0 || p > tbSource->SelEnd() ||
                         (tbSource->SelStart() == tbSource->SelEnd() && tbSource->SelStart() == p);
  if (!mpSource->MarkInOut(0, dropOther)) {
    ReportRefusal(this, mpSource->LastCommandResult(), QStringLiteral("Mark In"));
    return;
  }
  // Mark times are stored as times, and the track-bar selection is stored in physical positions.
  m_inTime = mpSource->GetPosition();
  if (dropOther) {
    m_outTime = mpSource->GetDuration();
    tbSource->SetSelEnd(mpSource->GetPhysicalDuration());
  }
  tbSource->SetSelStart(p);
  tbSource->SetPosition(p);
  UpdateMarkCaptions();
}

void TfmEditor::sbMarkOutClick() {
  if (mpSource->Status() < 0) return;
  TWaitCursor wait;
  mpSource->Pause();
  const LONGLONG here = mpSource->GetPhysicalPosition();
  // A negative physical position falls back to a seek by time.
  if (here < 0)
    mpSource->SetPosition(mpSource->GetPosition());
  else
    mpSource->SetPhysicalPosition(here);
  const LONGLONG p = mpSource->GetPhysicalPosition();
  ShowSourceTime();
  // Mirrors the mark-in test: the in mark is dropped when none is set, when p lies before it, or
  // when the selection is empty at p.
  const bool dropOther = m_inTime < 0 || p < tbSource->SelStart() ||
                         (tbSource->SelStart() == tbSource->SelEnd() && tbSource->SelStart() == p);
  if (!mpSource->MarkInOut(1, dropOther)) {
    ReportRefusal(this, mpSource->LastCommandResult(), QStringLiteral("Mark Out"));
    return;
  }
  // The clip ends before the pictures shown ahead of the I picture here (they
  // come after it in the file): the out point is where the filter put it.
  const LONGLONG marked = mpSource->GetMarkedTime(true);
  m_outTime = marked >= 0 ? marked : mpSource->GetPosition();
  if (dropOther) {
    // The in mark moves to the file start. That means seeking to 0, reading the time there, and
    // seeking back to p so the picture stays put.
    mpSource->SetPhysicalPosition(0);
    m_inTime = mpSource->GetPosition();
    tbSource->SetSelStart(mpSource->GetPhysicalPosition());
    mpSource->SetPhysicalPosition(p);
  }
  tbSource->SetSelEnd(p);
  tbSource->SetPosition(p);
  UpdateMarkCaptions();
}

// ---- Steps and the wheel -----------------------------------------------------------------------

bool TfmEditor::tbSourceMouseWheel(QWheelEvent *event) {
  // With a modifier key the track bar handles the wheel itself (Ctrl zooms).
  if (event->modifiers() != Qt::NoModifier) return false;
  const int delta = event->angleDelta().y();
  if (delta == 0) return false;
  // A notch toward a disabled step button is swallowed without stepping.
  if ((delta < 0 && !sbStepBack->isEnabled()) || (delta > 0 && !sbStepFront->isEnabled())) return true;
  // One picture per notch: wheel messages that arrive while the step runs
  // (it processes pending messages) are dropped.
  TMouseMessageBlock block(WM_MOUSEWHEEL);
  // Only the sign of the wheel delta is used, so each handled event steps exactly one picture.
  StepSourceFrame(delta);
  return true;
}

void TfmEditor::StepSourceFrame(int direction) {
  if (mpSource->Status() < 0) return;
  // A running player is paused first, because steps are taken from the paused state.
  if (mpSource->Status() == 2) mpSource->Pause();
  if (direction <= 0)
    mpSource->StepBack();
  else
    mpSource->StepFront();
  mpSource->GetMediaControlState();  // waits for the graph to settle
  // A negative position is shown as 0 on the bar.
  tbSource->SetPosition(std::max<LONGLONG>(0, mpSource->GetPhysicalPosition()));
  ShowSourceTime();
  // Pending events are handled here while the caller's wheel block, if any, is still installed.
  QCoreApplication::processEvents();
}

// ---- Transport -----------------------------------------------------------------------------------

void TfmEditor::sbSourceRunClick() {
  if (mpSource->Status() == 2)
    mpSource->Pause();
  else
    mpSource->Run();
}

void TfmEditor::sbSourceStopClick() { mpSource->Stop(); }
void TfmEditor::sbRenderRunClick() { mpRender->Run(); }
void TfmEditor::sbRenderStopClick() { mpRender->Stop(); }
// Stopping at the end triggers the status-0 handler, which rewinds the player to the start.
void TfmEditor::mpSourceComplete() { mpSource->Stop(); }
void TfmEditor::mpRenderComplete() { mpRender->Stop(); }

void TfmEditor::tmSourceTimer() {
  // The bar and the time label follow the player only while it runs.
  if (mpSource->Status() != 2) return;
  tbSource->SetPosition(mpSource->GetPhysicalPosition());
  ShowSourceTime();
}

void TfmEditor::tmRenderTimer() {
  if (mpRender->Status() != 2) return;
  tbRender->SetPosition(mpRender->GetPhysicalPosition());
  ShowRenderTime();
}

void TfmEditor::tbSourceMouseDown() {
  // The status at press time is remembered, and a running player is paused so dragging the bar
  // seeks a still picture.
  m_sourceStatusAtPress = mpSource->Status();
  if (m_sourceStatusAtPress == 2) mpSource->Pause();
}

void TfmEditor::tbSourceMouseUp() {
  // On release, a player that was stopped is stopped again, a running one resumes, and a paused
  // one stays paused.
  if (m_sourceStatusAtPress == 0)
    mpSource->Stop();
  else if (m_sourceStatusAtPress == 2)
    mpSource->Run();
  m_sourceStatusAtPress = -1;
  if (mpSource->Status() >= 0) tbSource->SetPosition(mpSource->GetPhysicalPosition());
}

void TfmEditor::tbSourceChange() {
  // Only changes made while the bar is pressed seek the player. Changes set by code are ignored.
  if (m_sourceStatusAtPress < 0 || mpSource->Status() < 0) return;
  mpSource->SetPhysicalPosition(tbSource->Position());
  ShowSourceTime();
}

void TfmEditor::tbRenderMouseDown() {
  m_renderStatusAtPress = mpRender->Status();
  if (m_renderStatusAtPress == 2) mpRender->Pause();
}

void TfmEditor::tbRenderMouseUp() {
  if (m_renderStatusAtPress == 0)
    mpRender->Stop();
  else if (m_renderStatusAtPress == 2)
    mpRender->Run();
  m_renderStatusAtPress = -1;
}

void TfmEditor::tbRenderChange() {
  // Same rule as the source bar: only changes made during a press seek the player.
  if (m_renderStatusAtPress < 0 || mpRender->Status() < 0) return;
  mpRender->SetPhysicalPosition(tbRender->Position());
  ShowRenderTime();
}

namespace {
void ShowRunIcon(QToolButton *button, bool running) {
  button->setIcon(button->style()->standardIcon(running ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
}
}  // namespace

void TfmEditor::mpSourceStatusChange() {
  switch (mpSource->Status()) {
    case 2:
      tmSource->SetEnabled(true);
      ShowRunIcon(sbSourceRun, true);
      break;
    case 1:
      ShowRunIcon(sbSourceRun, false);
      break;
    case 0:
      // On stop, the player is rewound and paused so the first picture shows, and the bar goes
      // back to 0.
      mpSource->SetPhysicalPosition(0);
      mpSource->Pause();
      ShowSourceTime();
      tbSource->SetPosition(0);
      tmSource->SetEnabled(false);
      ShowRunIcon(sbSourceRun, false);
      break;
    default:
      // A negative status leaves the icon and the tool tip as they were.
      return;
  }
  UpdatePlayerHint(mpSource);
}

void TfmEditor::mpRenderStatusChange() {
  switch (mpRender->Status()) {
    case 2:
      tmRender->SetEnabled(true);
      ShowRunIcon(sbRenderRun, true);
      break;
    case 1:
      ShowRunIcon(sbRenderRun, false);
      break;
    case 0:
      mpRender->SetPhysicalPosition(0);
      mpRender->Pause();
      ShowRenderTime();
      tbRender->SetPosition(0);
      tmRender->SetEnabled(false);
      ShowRunIcon(sbRenderRun, false);
      break;
    default:
      return;
  }
  UpdatePlayerHint(mpRender);
}

void TfmEditor::UpdatePlayerHint(TMpegPlayer *player) {
  // The tip reads "Pause" while running, "Run" while paused or stopped, and is empty with no file.
  QString hint;
  if (player->Status() == 2)
    hint = QStringLiteral("Pause");
  else if (player->Status() >= 0)
    hint = QStringLiteral("Run");
  if (player == mpSource && player->Status() >= 0) hint += kSourceHintTail;
  player->setToolTip(hint);
}

// ---- Stream choices carried over -------------------------------------------------------------

void TfmEditor::RecordConnectedPins(TMpegPlayer *player, int *pins) {
  // Keeps the numbers of the first five connected output pins and fills the remaining slots with
  // −1. The scan stops at the first pin number the player does not have, which it reports as
  // negative. For example, pins 0 and 2 connected and pin 1 not give {0, 2, −1, −1, −1}.
  int kept = 0;
  for (int n = 0; kept < 5; ++n) {
    const int connected = player->GetOutputPinConnected(n);
    if (connected < 0) break;
    if (connected > 0) pins[kept++] = n;
  }
  for (int i = kept; i < 5; ++i) pins[i] = -1;
}

void TfmEditor::RestorePlayerChoices(TMpegPlayer *player, const int *pins, int volume) {
  // A volume of −1 means no volume was recorded, so the player's own volume is kept.
  if (volume >= 0) player->SetVolume(volume);
  bool change = false;
  // The pin list ends at its first −1. Nothing is switched unless some recorded pin is currently
  // disconnected.
  for (int i = 0; i < 5 && pins[i] >= 0; ++i) change = change || player->GetOutputPinConnected(pins[i]) == 0;
  if (!change) return;
  // A paused graph's renderers hold their first sample, and switching a
  // stream then waits on them for ever: the graph is stopped for the switch
  // (behind the player's back, so its status stays) and paused again.
  CComPtr<IMediaControl> control;
  // Only a paused player's graph is stopped. For any other status, control stays null and the pins
  // are switched without stopping.
  if (player->Status() == 1 && player->Graph())
    player->Graph()->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  // The position is taken before the stop, because the stop may move it.
  const LONGLONG position = player->GetPosition();
  if (control) control->Stop();
  for (int i = 0; i < 5 && pins[i] >= 0; ++i) player->SetOutputPinConnected(pins[i], 1);
  if (control) {
    player->SetPosition(position);
    player->Pause();
  }
}

// ---- Clips -----------------------------------------------------------------------------------------

void TfmEditor::aaRecordClick() {
  // A clip is copied in this order: check the marks, make sure the script exists, append the clip,
  // then reopen the render player on the script. Each step that fails ends the copy without
  // running the ones after it.
  QString error;
  // A clip that holds nothing or runs backwards is refused before anything
  // is written, the project file included.
  const HRESULT clip = mpSource->CheckMarkedClip();
  if (FAILED(clip)) {
    ReportRefusal(this, clip, QStringLiteral("Copy the marked clip"));
    return;
  }
  // The script is made by the first copy (and again after its last segment
  // was undone), exclusively, before the source filter appends to it.
  if (!EnsureProjectScript(m_projectPath, &error)) {
    Beep();
    return;
  }
  if (!mpSource->WriteMarkInOutToKVT(m_projectPath)) {
    ReportRefusal(this, mpSource->LastCommandResult(), QStringLiteral("Copy the marked clip"));
    return;
  }
  mpSource->Pause();
  // The render player reopens the whole script after every copy, so its duration includes the new
  // clip.
  mpRender->SetFileName(m_projectPath);
  if (mpRender->Status() >= 0) {
    EnableRenderControls(true);
    tbRender->SetMin(0);
    tbRender->SetPosition(0);
    tbRender->setEnabled(true);
    ShowRenderTime();
    mpRender->Pause();
    mpRender->SetCursor(Qt::PointingHandCursor);
    tbRender->SetMax(std::max<LONGLONG>(1, mpRender->GetPhysicalDuration()));
    lbRenderDuration->setText(TimeText(mpRender, mpRender->GetDuration()));
    const int count = mpRender->GetKVTCount();
    if (count > 1) {
      // The result stands at the start of the newest clip.
      mpRender->SetInputPosition(static_cast<LONGLONG>(count - 1) * 10000000);
      tbRender->SetPosition(std::max<LONGLONG>(0, mpRender->GetPhysicalPosition()));
      ShowRenderTime();
    }
    // Before the render player has recorded choices of its own, the source player's choices and
    // volume are used.
    RestorePlayerChoices(mpRender, m_renderPins[0] >= 0 ? m_renderPins : m_sourcePins,
                         m_renderVolume >= 0 ? m_renderVolume : m_sourceVolume);
  }
  // The save graph is prepared again for the script that now holds the new clip.
  m_save.PrepareSaveGraph(m_projectPath);
}

void TfmEditor::aaCancelClick() {
  tmRender->SetEnabled(false);
  mpRender->Stop();
  mpRender->SetFileName(QString());
  m_save.ReleaseGraphBuilder(false);
  // The render player and the save graph let go of the script before its last segment is removed.
  mpSource->RemoveLastMarkInOutInKVT(m_projectPath);
  // If any segment is left, the result is reopened and shown from its start, keeping the render
  // player's own choices.
  if (ProjectHasSegments(m_projectPath)) {
    mpRender->SetFileName(m_projectPath);
    if (mpRender->Status() >= 0) {
      mpRender->Pause();
      mpRender->SetCursor(Qt::PointingHandCursor);
      tbRender->SetMin(0);
      tbRender->SetMax(std::max<LONGLONG>(1, mpRender->GetPhysicalDuration()));
      tbRender->SetPosition(0);
      lbRenderDuration->setText(TimeText(mpRender, mpRender->GetDuration()));
      ShowRenderTime();
      EnableRenderControls(true);
      tbRender->setEnabled(true);
      m_save.PrepareSaveGraph(m_projectPath);
      RestorePlayerChoices(mpRender, m_renderPins, m_renderVolume);
      return;
    }
  }
  m_save.ReleaseGraphBuilder(true);
  m_save.ClearConnectInformation(true);
  tbRender->SetPosition(0);
  tbRender->setEnabled(false);
  EnableRenderControls(false);
  // No result is left: its times go back to those of an empty project.
  lbRenderTime->setText(FormatTimeCode(0, -1));
  lbRenderDuration->setText(FormatTimeCode(0, -1));
  // With no segment left, the script file is deleted. The next copy makes it again through
  // EnsureProjectScript.
  if (!m_projectPath.isEmpty()) QFile::remove(m_projectPath);
}

void TfmEditor::aaClearClick() { ClearProject(true); }

bool TfmEditor::ClearProject(bool ask) {
  if (ask) {
    // With no file in either player there is nothing to clear, so no question is asked.
    if (mpSource->Status() < 0 && mpRender->Status() < 0) return true;
    if (vcl::Prompts().MessageBox(this, QStringLiteral("Do you want to clear the current editing project?"),
                                  QStringLiteral("Clear Project"), MB_YESNO) != IDYES)
      return false;
  }
  tmRender->SetEnabled(false);
  mpRender->SetFileName(QString());
  m_save.ReleaseGraphBuilder(true);
  m_save.ClearConnectInformation(true);
  tbRender->SetPosition(0);
  tbRender->setEnabled(false);
  EnableRenderControls(false);
  // The script file is deleted and its path forgotten, so the next drop gets a new temporary name.
  if (!m_projectPath.isEmpty()) QFile::remove(m_projectPath);
  m_projectPath.clear();
  tmSource->SetEnabled(false);
  mpSource->SetFileName(QString());
  mpSource->SetCursor(Qt::ArrowCursor);
  mpSource->setEnabled(true);
  EnableSourceControls(false);
  tbSource->SetPosition(0);
  tbSource->SetSelStart(0);
  tbSource->SetSelEnd(0);
  tbSource->setEnabled(false);
  m_inTime = m_outTime = 0;
  lbMarkIn->setText(QStringLiteral("Mark In"));
  lbMarkOut->setText(QStringLiteral("Mark Out"));
  m_firstSourcePath.clear();
  // All remembered pin choices and volumes are cleared, so a new project starts with each player's
  // defaults.
  for (int i = 0; i < 5; ++i) m_sourcePins[i] = m_renderPins[i] = -1;
  m_sourceVolume = m_renderVolume = -1;
  lbSourceTime->setText(FormatTimeCode(0, -1));
  lbSourceDuration->setText(FormatTimeCode(0, -1));
  lbRenderTime->setText(FormatTimeCode(0, -1));
  lbRenderDuration->setText(FormatTimeCode(0, -1));
  return true;
}

void TfmEditor::aaSaveClick() {
  // The last result and error are reset before anything else, so an earlier save's outcome never
  // lingers.
  m_lastSaveResult = 0;
  m_lastSaveError.clear();
  if (!m_save.HasGraph()) return;
  TOptionSaveDialog dialog(this);
  dialog.TemplateName = QStringLiteral("IDD_LARGEPANEL_BOTTOM");
  // The handlers capture the dialog by reference and are used only while Execute runs, during
  // which the dialog is alive.
  dialog.OnShow = [this, &dialog] { OnMPEGSaveDialogShow(dialog); };
  dialog.OnClose = [this, &dialog] { OnMPEGSaveDialogClose(dialog); };
  dialog.OnTypeChange = [this, &dialog] { OnMPEGSaveDialogTypeChange(dialog); };
  dialog.OnResize = [this, &dialog] { dlSaveResize(dialog); };
  dialog.DefaultExt = QStringLiteral("mpg");
  dialog.Filter = QStringLiteral("Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg");
  if (m_save.HasDvdCompliance()) dialog.Filter += QStringLiteral("|DVD VOB Files (*.vob)|*.vob");
  dialog.FilterIndex = 1;
  dialog.Title = QStringLiteral("Save Mpeg File as...");
  dialog.FileName = ExtractFileTitle(m_firstSourcePath) + QStringLiteral("_new");
  dialog.InitialDir = QFileInfo(m_firstSourcePath).absolutePath();
  if (m_saveOptions.MainWindow) {
    WCHAR folder[kConfigurePathUnits] = {};
    // When the main window answers with a non-empty saved folder, that folder replaces the first
    // source's folder.
    if (vcl::SendMessageW(m_saveOptions.MainWindow, DM_CONFIGURE_SAVEPATH, reinterpret_cast<WPARAM>(folder), 0) &&
        folder[0])
      dialog.InitialDir = QString::fromUtf16(reinterpret_cast<const char16_t *>(folder));
  }
  // Replacing a file is confirmed, as the platform's dialog did before.
  dialog.PromptWhenFileExist = true;
  // The project's input files plus the current source file go both to the dialog and to Save.
  QStringList inputs = ProjectInputs(m_projectPath);
  if (!mpSource->GetFileName().isEmpty()) inputs.append(mpSource->GetFileName());
  dialog.InputPaths = inputs;
  WriteTraceLine(QStringLiteral("TfmEditor::aaSaveClick prepare dlSave->Execute() at ") + dialog.InitialDir);
  // m_dlSave points at the dialog only during Execute. UpdateOkButton does nothing outside that
  // time.
  m_dlSave = &dialog;
  const bool chosen = dialog.Execute();
  m_dlSave = nullptr;
  if (!chosen) return;
  const QString path = dialog.FileName;
  WriteTraceLine(QStringLiteral("TfmEditor::aaSaveClick dlSave->Execute() get ") + path);
  if (m_saveOptions.MainWindow) {
    WCHAR folder[kConfigurePathUnits] = {};
    const std::u16string chosen = QFileInfo(path).absolutePath().toStdU16String();
    // lstrcpynW copies at most kConfigurePathUnits − 1 characters and always ends the buffer with
    // a terminator.
    lstrcpynW(folder, reinterpret_cast<LPCWSTR>(chosen.c_str()), kConfigurePathUnits);
    vcl::SendMessageW(m_saveOptions.MainWindow, DM_CONFIGURE_SAVEPATH, reinterpret_cast<WPARAM>(folder),
                      ConfigureWrite(sizeof(folder)));
  }

  for (TMpegPlayer *player : {mpSource, mpRender})
    if (player->Status() == 2) player->Pause();
  m_lastSaveResult = m_save.Save(m_projectPath, path, inputs, m_saveOptions, &m_lastSaveError);
  // Only a result of 1 is reported as a created file.
  if (m_lastSaveResult == 1 && OnFileCreated) OnFileCreated(path);
}

void TfmEditor::OnMPEGSaveDialogShow(TOptionSaveDialog &dialog) {
  QWidget *panel = dialog.OptionPanel();
  // A dialog shown again (a refused name) gets fresh controls.
  for (QWidget *control : panel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) delete control;
  m_streamList = nullptr;
  m_note = new orvex::TShadowLabel(panel);
  m_note->SetWideCaption(QStringLiteral("Note"));
  m_note->SetShadowColor(orvex::clWhite);
  QFont bold = m_note->font();
  bold.setBold(true);
  m_note->setFont(bold);
  m_note->setMinimumHeight(2 * QFontMetrics(bold).height());  // room for the warning's two lines
  m_note->hide();
  m_btOption = NewOptionButton(panel);
  // Only the multiplexer's own page, when the project has a multiplexer.
  m_btOption->setEnabled(m_save.Multiplexer() != nullptr);
  connect(m_btOption, &QPushButton::clicked, this, &TfmEditor::btOptionClick);
  m_btOption->show();
  const auto &records = m_save.ConnectInformation();
  if (!records.empty()) {
    m_streamList = new QTreeWidget(panel);
    m_streamList->setObjectName(QStringLiteral("lvStreams"));
    m_streamList->setHeaderLabels({QStringLiteral("Stream Name"), QStringLiteral("Property"), QStringLiteral("note")});
    m_streamList->setColumnWidth(0, 150);
    m_streamList->setColumnWidth(1, 300);
    m_streamList->setColumnWidth(2, 100);
    m_streamList->setRootIsDecorated(false);
    // The flag is held while the rows are filled, so StreamListChange ignores the check states
    // being set.
    m_updatingList = true;
    for (size_t n = 0; n < records.size(); ++n) {
      const TConnectInformation &record = records[n];
      auto *item = new QTreeWidgetItem(m_streamList,
                                       {record.nameText, record.propertyText, GetStreamLanguageName(record.sourcePin)});
      // Each row keeps its record index, so a check change maps back to the right record.
      item->setData(0, Qt::UserRole, static_cast<int>(n));
      item->setCheckState(0, record.enabled ? Qt::Checked : Qt::Unchecked);
      // kind holds the stream-kind bits: 2, the video bit, gets a blue background, any other kind
      // red, and kind 0 black with white text.
      const QColor background = record.kind == 2 ? QColor(0xE0, 0xE0, 0xFF)
                                : record.kind    ? QColor(0xFF, 0xE0, 0xE0)
                                                 : QColor(Qt::black);
      for (int c = 0; c < 3; ++c) item->setBackground(c, background);
      if (!record.kind)
        for (int c = 0; c < 3; ++c) item->setForeground(c, QColor(Qt::white));
    }
    m_updatingList = false;
    connect(m_streamList, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *item) { StreamListChange(item); });
    m_streamList->show();
    // Choices kept from an earlier dialog may leave nothing to write.
    UpdateOkButton();
  }
  // The chosen type's extension decides whether the audio warning applies.
  m_saveTypeExt = dialog.FilterExt();
  dlSaveResize(dialog);
  UpdateAudioWarning();
  // A ".vob" first file selects the ".vob" type when it is offered.
  if (QFileInfo(m_firstSourcePath).suffix().compare(QLatin1String("vob"), Qt::CaseInsensitive) == 0) {
    // An index above 0 is returned only when the filter offers ".vob", which happens only for
    // projects with DVD compliance.
    const int vob = TOptionSaveDialog::FilterIndexOfExt(dialog.Filter, QStringLiteral(".vob"));
    if (vob > 0) dialog.FilterIndex = vob;
  }
}

void TfmEditor::OnMPEGSaveDialogClose(TOptionSaveDialog &dialog) {
  WriteTraceLine(QStringLiteral("TfmEditor::OnMPEGSaveDialogClose enter"));
  // The pointers are nulled after deletion, so later updates that run while no dialog is shown see
  // no controls.
  for (QWidget *control : dialog.OptionPanel()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) delete control;
  m_streamList = nullptr;
  m_note = nullptr;
  m_btOption = nullptr;
  WriteTraceLine(QStringLiteral("TfmEditor::OnMPEGSaveDialogClose exit"));
}

// OK only when the list leaves something to write.
void TfmEditor::UpdateOkButton() {
  if (!m_dlSave || !m_streamList) return;
  bool any = false;
  // OK stays enabled as long as at least one stream is still set to be written.
  for (const TConnectInformation &record : m_save.ConnectInformation()) any = any || record.enabled;
  m_dlSave->SetOkEnabled(any);
}

void TfmEditor::StreamListChange(QTreeWidgetItem *item) {
  if (m_updatingList || !item) return;
  const int n = item->data(0, Qt::UserRole).toInt();
  const auto &records = m_save.ConnectInformation();
  if (n < 0 || n >= static_cast<int>(records.size())) return;
  const bool checked = item->checkState(0) == Qt::Checked;
  // The video stream is always written.
  if (records[n].kind == 2 && !checked) {
    // The flag stops setCheckState from running this handler again.
    m_updatingList = true;
    item->setCheckState(0, Qt::Checked);
    m_updatingList = false;
    return;
  }
  // The helper is asked only when the check actually changed. If it refuses, the box goes back to
  // the record's state.
  if (checked != static_cast<bool>(records[n].enabled) && FAILED(m_save.SetStreamEnabled(n, checked))) {
    m_updatingList = true;
    item->setCheckState(0, records[n].enabled ? Qt::Checked : Qt::Unchecked);
    m_updatingList = false;
  }
  UpdateAudioWarning();
  UpdateOkButton();
}

QString TfmEditor::AudioWarning() const {
  // The warning text is returned only while the note is visible, and is empty otherwise.
  return m_note && m_note->isVisibleTo(m_note->parentWidget()) ? m_note->WideCaption() : QString();
}

void TfmEditor::UpdateAudioWarning() {
  if (!m_note) return;
  m_note->hide();
  // The warning is shown only for the ".mpg" type with more than one connected audio stream. The
  // ".vob" type never shows it.
  if (m_saveTypeExt.compare(QLatin1String(".mpg"), Qt::CaseInsensitive) == 0 && m_save.ConnectedAudioCount() > 1) {
    m_note->SetWideCaption(
        QStringLiteral("WARNING: more than one audio in mpeg file\n    some software can't play it perfectly."));
    m_note->SetFontColor(0x0000DD);
    m_note->show();
  }
}

void TfmEditor::btOptionClick() {
  // Without a multiplexer the button does nothing.
  if (IBaseFilter *mux = m_save.Multiplexer())
    ShowFilterPropertyPages(mux, CLSID_MultiplexPropertyPage, QStringLiteral("Option"));
}

void TfmEditor::OnMPEGSaveDialogTypeChange(TOptionSaveDialog &dialog) {
  m_saveTypeExt = dialog.FilterExt();
  // DVD packing by the chosen type's extension.
  m_save.SetDvdPackingFor(m_saveTypeExt);
  UpdateAudioWarning();
}

void TfmEditor::dlSaveResize(TOptionSaveDialog &dialog) {
  // Any of the three controls may be null, for example when there is no stream list.
  PlaceOptionButton(m_btOption, dialog.OkButton(), m_note, m_streamList);
}
