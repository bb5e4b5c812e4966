// TMpegPlayer: stream switching, snapshots, full screen, volume, the popup
// menu and the mouse and keyboard.
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <cmath>
#include <cstring>

#include "Mpegplayer.h"
#include "OptionSaveDialog.h"
#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "SmallServices.h"
#include "dshow/mediatypes.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "vcl/graphics.h"
#include "vcl/prompt.h"

namespace {

// The video window's booleans: true is -1, so GetFullScreen compares with kOaTrue instead of
// testing for nonzero.
constexpr LONG kOaTrue = -1;
constexpr LONG kOaFalse = 0;

// The major type of the first video or audio type the pin offers.
GUID PinKind(IPin *pin) {
  CComPtr<IEnumMediaTypes> types;
  if (!pin || FAILED(pin->EnumMediaTypes(&types)) || !types) return GUID_NULL;
  AM_MEDIA_TYPE *mt = nullptr;
  GUID kind = GUID_NULL;
  // Stops at the first video or audio type, skipping other major types and freeing each type read,
  // so GUID_NULL means the pin offers neither.
  while (kind == GUID_NULL && types->Next(1, &mt, nullptr) == S_OK) {
    if (mt->majortype == MEDIATYPE_Video || mt->majortype == MEDIATYPE_Audio) kind = mt->majortype;
    DeleteMediaType(mt);
    mt = nullptr;
  }
  return kind;
}

QAction *NewItem(QMenu *menu, const QString &caption, const QString &name) {
  // A caption of "-" makes a separator instead of an item; either way the object name is set so
  // FindMenuItem can find it.
  QAction *item = caption == "-" ? menu->addSeparator() : menu->addAction(caption);
  item->setObjectName(name);
  return item;
}

}  // namespace

// ---- Streams ---------------------------------------------------------------------------------

QString GetStreamLanguageName(IPin *pin) {
  CComPtr<IKsPropertySet> props;
  if (!pin || FAILED(pin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props)))) return {};
  // Zeroed and larger than the block, but only an answer of exactly 8 bytes is used; anything
  // else, or a language FindLanguageName does not know, gives an empty string.
  char buffer[10] = {};
  DWORD returned = 0;
  if (FAILED(props->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_DVD_ATTRIBUTES, nullptr, 0, buffer, sizeof(buffer),
                        &returned)) ||
      returned != 8)
    return {};
  const char *name = FindLanguageName(buffer);
  return name ? QString::fromLatin1(name) : QString();
}

int TMpegPlayer::GetOutputPinConnected(int n) {
  IBaseFilter *splitter = GetCurrentSplitter();
  // -1 when there is no splitter or no output pin n, otherwise 1 for connected and 0 for not.
  if (!splitter) return -1;
  CComPtr<IPin> pin;
  if (FAILED(GetFilterPin(splitter, &pin, PINDIR_OUTPUT, n))) return -1;
  return IsPinConnected(pin) == S_OK ? 1 : 0;
}

void TMpegPlayer::SetOutputPinConnected(int n, int value) {
  // Any nonzero value means connect; nothing happens for an unknown pin, for a pin already in that
  // state, or for a pin that is neither video nor audio.
  value = value ? 1 : 0;
  const int state = GetOutputPinConnected(n);
  IBaseFilter *splitter = GetCurrentSplitter();
  if (state == -1 || state == value || !splitter) return;
  CComPtr<IPin> pin;
  if (FAILED(GetFilterPin(splitter, &pin, PINDIR_OUTPUT, n))) return;
  const GUID kind = PinKind(pin);
  if (kind == GUID_NULL) return;
  // Paused, the renderers hold their first samples and with them the
  // streaming threads: a filter of the old branch stopped to break its
  // connection would wait for ever. The switch is made on the stopped graph,
  // which then pauses again where it was, showing the new stream.
  const bool paused = m_status == 1 && m_mediaControl;
  const LONGLONG position = paused ? GetPosition() : 0;
  if (paused) m_mediaControl->Stop();
  for (int i = 0;; ++i) {
    CComPtr<IPin> other;
    // Every connected output of the same major type loses its downstream branch, which leaves the
    // chosen pin as the one of its kind to be connected.
    if (FAILED(FindPinByMediaType(splitter, &other, PINDIR_OUTPUT, kind, i))) break;
    if (IsPinConnected(other) != S_OK) continue;
    ShowHresultIfFailed(BreakDownStreamConnect(other), u"BreakDownStreamConnect");
  }
  // Flow from the chosen pin is blocked while its branch is built and RemoveOrphanFilters runs,
  // and released after both.
  ShowHresultIfFailed(BlockPinFlow(pin, true), u"BlockPin_Sync");
  DynamicConnect(pin);
  RemoveOrphanFilters(m_graph, nullptr, true);
  ShowHresultIfFailed(BlockPinFlow(pin, false), u"BlockPin_Sync");
  if (paused) {
    // The position saved before Stop is sought again, then Pause shows the new stream's picture at
    // that point.
    SetPosition(position);
    Pause();
  }
}

bool TMpegPlayer::DynamicConnect(IPin *pin) {
  // Read before rendering: it is the fallback base for the running start time below.
  const LONGLONG position = GetPosition();
  HRESULT hr = RenderPin(pin);
  // Rendering on the live graph failed: the graph and every filter are stopped, the pin is
  // rendered again, and the graph goes back to pause or run as m_status says; true is returned
  // however the second render ends.
  if (FAILED(hr)) {
    if (m_mediaControl) m_mediaControl->Stop();
    StopAllFilters(m_graph);
    RenderPin(pin);
    if (m_mediaControl) {
      if (m_status == 1) m_mediaControl->Pause();
      if (m_status == 2) m_mediaControl->Run();
    }
    return true;
  }
  // The new branch joins the graph's state: status 1 is paused and 2 is running, while a stopped
  // graph needs nothing.
  if (m_status == 1) {
    PauseDownstreamFilters(pin);
  } else if (m_status == 2) {
    REFERENCE_TIME start = 0;
    IBaseFilter *splitter = GetCurrentSplitter();
    // Start time for the running branch: the source's current position, else the splitter's clock
    // minus the position read before rendering, else 0.
    if (FAILED(GetSourceCurrentPosition(&start, splitter))) {
      REFERENCE_TIME clock = 0;
      start = SUCCEEDED(GetFilterClockTime(&clock, splitter)) ? clock - position : 0;
    }
    RunDownstreamFilters(pin, start);
  }
  return true;
}

int TMpegPlayer::AddOutputPinMenuItem(QMenu *parent, std::function<void(QAction *)> onClick) {
  IBaseFilter *splitter = GetCurrentSplitter();
  // Returns the number of output pins listed, pins of unknown kind included; 0 without a splitter
  // or menu.
  if (!splitter || !parent) return 0;
  GUID previous = GUID_NULL;
  int count = 0;
  // The groups only gather items by kind; their exclusion policy becomes None after the loop, so
  // Qt never unchecks one item when another is checked.
  auto *videoGroup = new QActionGroup(parent);
  auto *audioGroup = new QActionGroup(parent);
  for (int i = 0;; ++i) {
    CComPtr<IPin> pin;
    if (FAILED(GetFilterPin(splitter, &pin, PINDIR_OUTPUT, i))) break;
    ++count;
    PIN_INFO info{};
    QString caption;
    if (SUCCEEDED(pin->QueryPinInfo(&info))) {
      caption = QString::fromUtf16(reinterpret_cast<const char16_t *>(info.achName));
      // QueryPinInfo hands back a reference to the owning filter, which must be released.
      if (info.pFilter) info.pFilter->Release();
    }
    const GUID kind = PinKind(pin);
    if (kind != GUID_NULL) {
      // A separator goes in where the kind changes between video and audio pins; a pin of unknown
      // kind keeps the previous kind, so it brings no separator.
      if (previous != GUID_NULL && kind != previous) NewItem(parent, "-", QString());
      previous = kind;
    }
    QAction *item = new QAction(parent);
    if (kind == MEDIATYPE_Audio) {
      const QString language = GetStreamLanguageName(pin);
      if (!language.isEmpty()) caption += " : " + language;
    }
    item->setText(caption);
    item->setData(i);  // the pin's index: the class library's Tag
    item->setCheckable(true);
    // The first mark comes from the pin; DoMenuPopup sets it again through
    // DoCheckStreamMenuItemConnected.
    item->setChecked(IsPinConnected(pin) == S_OK);
    item->setProperty("GroupIndex", kind == MEDIATYPE_Audio ? 1 : 0);
    (kind == MEDIATYPE_Audio ? audioGroup : videoGroup)->addAction(item);
    // No automatic check: the click handler sets the mark from the pin.
    if (onClick) QObject::connect(item, &QAction::triggered, parent, [item, onClick] { onClick(item); });
    parent->addAction(item);
  }
  videoGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
  audioGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
  return count;
}

void TMpegPlayer::DoStreamMenuItemClick(QAction *item) {
  if (!item) return;
  const int n = item->data().toInt();
  // Qt toggled the mark already; the pin's state decides.
  const bool wasChecked = GetOutputPinConnected(n) == 1;
  // A click on a connected stream does not disconnect it: the mark is put back and nothing else
  // happens.
  if (wasChecked) {
    item->setChecked(true);
    return;
  }
  // The mark then shows whether the pin really got connected; OnConnectChange is raised either
  // way, while the graph's interfaces are fetched again only after a connection.
  SetOutputPinConnected(n, 1);
  item->setChecked(GetOutputPinConnected(n) == 1);
  if (OnConnectChange) OnConnectChange(this);
  if (item->isChecked()) CreateInterfaceForGraph();
}

bool TMpegPlayer::DoCheckStreamMenuItemConnected(QAction *item) {
  // A handler set by the owner takes precedence over the pin's own state.
  if (OnCheckStreamMenuItemConnected) return OnCheckStreamMenuItemConnected(item);
  return GetOutputPinConnected(item->data().toInt()) != 0;
}

// ---- Snapshots ---------------------------------------------------------------------------

bool TMpegPlayer::StillCapture(QImage &bitmap) {
  if (!m_grabber) return false;
  LONG size = 0;
  // The first call, with no buffer, only asks for the size of the last grabbed sample; no sample
  // yet means no snapshot.
  if (m_grabber->GetCurrentBuffer(&size, nullptr) != S_OK || size <= 0) return false;
  AM_MEDIA_TYPE mt{};
  if (m_grabber->GetConnectedMediaType(&mt) != S_OK) return false;
  struct {
    BITMAPINFOHEADER header;
    DWORD masks[3];
  } info{};
  bool ok = false;
  // The format block must hold at least a VIDEOINFOHEADER; the bitmap header is read at the
  // VIDEOINFOHEADER2 place only when the format type says so and the block is large enough for it.
  if (mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const BITMAPINFOHEADER *h = nullptr;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
      h = &reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.pbFormat)->bmiHeader;
    else
      h = &reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat)->bmiHeader;
    info.header = *h;
    // Only uncompressed RGB and bitfield formats are accepted; for bitfields, fixed 5-6-5 masks
    // are put right after the header, where a bitfield DIB keeps them.
    if (info.header.biCompression == BI_BITFIELDS) {
      info.masks[0] = 0xF800;
      info.masks[1] = 0x07E0;
      info.masks[2] = 0x001F;
      ok = true;
    } else {
      ok = info.header.biCompression == BI_RGB;
    }
  }
  // The format block is freed before any of the returns that follow.
  FreeMediaType(mt);
  if (!ok) return false;
  std::vector<BYTE> bits(static_cast<size_t>(size));
  // The second call copies the sample into a buffer of the size found above.
  if (m_grabber->GetCurrentBuffer(&size, reinterpret_cast<LONG *>(bits.data())) != S_OK) return false;
  QImage image = vcl::ImageFromDib(&info.header, bits.data(), bits.size());
  if (image.isNull()) return false;
  bitmap = image;
  return true;
}

QSize TMpegPlayer::SnapshotOutputSize(float aspect) const {
  // The aspect is height over width, as the aspect list stores it; zero or less, or an empty
  // capture, keeps the captured size.
  if (aspect <= 0 || m_capture.isNull()) return m_capture.size();
  RECT r{0, 0, m_capture.width(), m_capture.height()};
  StretchRectToAspect(r, aspect);
  return QSize(r.right - r.left, r.bottom - r.top);
}

void TMpegPlayer::StillCapture_SaveImageDialog_Initialize(TOptionSaveDialog &dialog) {
  WCHAR folder[kConfigurePathUnits] = {};
  // The main form answers with the last snapshot folder, which becomes the dialog's start folder.
  if (SendToMainForm(DM_CONFIGURE_SNAPSHOTPATH, reinterpret_cast<WPARAM>(folder), 0))
    dialog.InitialDir = QString::fromUtf16(reinterpret_cast<const char16_t *>(folder));
  // The default name is the file's title and the counter in two digits, e.g. title clip with
  // counter 3 gives clip_03; it is cut to 260 characters.
  QString name = QString::asprintf("%s_%02d", ExtractFileTitle(m_fileName).toUtf8().constData(), m_snapshotCounter);
  dialog.FileName = name.left(260);
  DWORD type = 0;
  // A stored file type of 0 leaves the dialog's own filter index.
  if (SendToMainForm(DM_CONFIGURE_SNAPSHOTTYPE, reinterpret_cast<WPARAM>(&type), ConfigureRead(4)) && type > 0)
    dialog.FilterIndex = static_cast<int>(type);
}

void TMpegPlayer::StillCapture_AddComboBoxOnPicturePanel(QWidget *panel) {
  LONG x = 0, y = 0;
  // No list without a video window, or without a preferred aspect of positive width.
  if (!m_videoWindow || !PreferredAspect(&x, &y) || x <= 0) return;
  const float ratio = static_cast<float>(y) / static_cast<float>(x);
  const float own = static_cast<float>(m_capture.height()) / static_cast<float>(m_capture.width());
  // The list only appears when the capture's height over width differs from the preferred ratio by
  // 1 % or more: a 720x576 capture (0.8) with a 16:9 preference (0.5625) gets it, a 640x480
  // capture with a 4:3 preference (0.75) does not.
  if (std::fabs(own - ratio) < ratio * 0.01f || ratio == 0) return;
  auto *list = new QComboBox(panel);
  list->setObjectName("AspectRatioComboBox");
  list->addItem(QStringLiteral("original size"));
  list->addItem(QStringLiteral("original aspect ratio[") + QString::number(x) + ":" + QString::number(y) + "]");
  // Index 0 keeps the captured size, index 1 stretches to the preferred ratio.
  m_snapshotAspectValues[0] = 0;
  m_snapshotAspectValues[1] = ratio;
  list->setCurrentIndex(0);
  DWORD stored = 0;
  // A stored choice is taken only when it is 0 or 1.
  if (SendToMainForm(DM_CONFIGURE_SNAPSHOTRATIO, reinterpret_cast<WPARAM>(&stored), ConfigureRead(4)) && stored < 2)
    list->setCurrentIndex(static_cast<int>(stored));
  m_aspectList = list;
  QObject::connect(list, &QComboBox::currentIndexChanged, this,
                   [this](int index) { OnStillCapture_AspectRatio_ComboBoxChange(index); });
  // The preview is drawn through the change handler once the list shows.
  QMetaObject::invokeMethod(
      this, [this, list = QPointer<QComboBox>(list)] { if (list) OnStillCapture_AspectRatio_ComboBoxChange(list->currentIndex()); },
      Qt::QueuedConnection);
}

void TMpegPlayer::OnStillCapture_AspectRatio_ComboBoxChange(int index) {
  // Only the two list entries count; the choice is stored through the main form after the preview
  // is redrawn.
  if (index < 0 || index > 1) return;
  m_snapshotAspect = m_snapshotAspectValues[index];
  if (m_snapshotPanel) StillCapture_ShowThumbnailImage(m_snapshotPanel, m_snapshotAspect);
  DWORD value = static_cast<DWORD>(index);
  SendToMainForm(DM_CONFIGURE_SNAPSHOTRATIO, reinterpret_cast<WPARAM>(&value), ConfigureWrite(4));
}

void TMpegPlayer::StillCapture_ShowThumbnailImage(QWidget *panel, float aspect) {
  auto *image = panel->findChild<QLabel *>("ThumbnailImage");
  if (!image || m_capture.isNull()) return;
  // Without an aspect the preview keeps the capture's own ratio.
  const float ratio = aspect > 0 ? aspect : static_cast<float>(m_capture.height()) / m_capture.width();
  // At least 1x1, so a label not yet laid out still gives a valid image.
  QImage canvas(image->size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
  canvas.fill(panel->palette().color(QPalette::Button));  // clBtnFace
  QPainter painter(&canvas);
  painter.setFont(image->font());
  // The size text has the top line to itself; the picture fills the rest.
  const int textHeight = painter.fontMetrics().height() + 2;
  RECT r{0, textHeight, canvas.width(), canvas.height()};
  FitRectToAspect(r, ratio);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Nothing is drawn when the space left under the text line is empty.
  if (r.bottom > r.top && r.right > r.left) painter.drawImage(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), m_capture);
  const QSize out = SnapshotOutputSize(aspect);
  painter.setPen(Qt::blue);
  painter.drawText(QPoint(1, 1 + painter.fontMetrics().ascent()),
                   "size:" + QString::number(out.width()) + "x" + QString::number(out.height()));
  painter.end();
  image->setPixmap(QPixmap::fromImage(canvas));
  // The size shown is also kept on the label as its OutputSize property.
  image->setProperty("OutputSize", out);
}

void TMpegPlayer::StillCapture_LayoutPicturePanel() {
  QWidget *panel = m_snapshotPanel;
  if (!panel) return;
  auto *image = panel->findChild<QLabel *>("ThumbnailImage");
  int top = 0;
  if (m_aspectList) {
    // The list spans the top at its preferred height, at least 20 pixels; the preview takes the
    // rest, at least 1 pixel high.
    m_aspectList->setGeometry(0, 0, panel->width(), std::max(20, m_aspectList->sizeHint().height()));
    top = m_aspectList->geometry().bottom() + 1;
  }
  if (!image) return;
  image->setGeometry(0, top, panel->width(), std::max(1, panel->height() - top));
  StillCapture_ShowThumbnailImage(panel, m_snapshotAspect);
}

bool TMpegPlayer::StillCaptureToFile() {
  QImage capture;
  if (!StillCapture(capture)) return false;
  // Held in m_capture while the dialog runs, because the preview, the output size and the save all
  // read it.
  m_capture = capture;
  TOptionSaveDialog dialog(this);
  dialog.TemplateName = QStringLiteral("IDD_LARGEPANEL_RIGHT");
  dialog.PromptWhenFileExist = true;
  dialog.Filter = QStringLiteral("Bitmaps (*.bmp)|*.bmp|JPEG Image File (*.jpg;*.jpeg)|*.jpg;*.jpeg");
  dialog.DefaultExt = QStringLiteral("bmp");
  StillCapture_SaveImageDialog_Initialize(dialog);
  // What the dialog's OnShow does: the preview fills the option panel, under
  // the aspect list when there is one.
  m_snapshotAspect = 0;
  QWidget *panel = dialog.OptionPanel();
  bool saved = false;
  if (panel) {
    // The panel stands below the dialog's standard controls, as wide as the
    // dialog gives it and as high as a large bottom panel; the list and the
    // preview follow its size while the dialog shows.
    panel->resize(panel->width(), OptionPanelHeight(QStringLiteral("IDD_LARGEPANEL_BOTTOM"), panel->font()));
    // Set before the list and preview exist, since the list's change handler draws into
    // m_snapshotPanel.
    m_snapshotPanel = panel;
    auto *image = new QLabel(panel);
    image->setObjectName("ThumbnailImage");
    StillCapture_AddComboBoxOnPicturePanel(panel);
    StillCapture_LayoutPicturePanel();
    // Draws the preview at the stored choice; without a list m_snapshotAspect stays 0 and the
    // picture is saved at its captured size.
    if (m_aspectList) OnStillCapture_AspectRatio_ComboBoxChange(m_aspectList->currentIndex());
    // From here a resize of the panel lays out the list and preview again through eventFilter.
    panel->installEventFilter(this);
  }
  if (dialog.Execute()) {
    DWORD type = static_cast<DWORD>(dialog.FilterIndex);
    // The chosen file type is stored even when writing fails.
    SendToMainForm(DM_CONFIGURE_SNAPSHOTTYPE, reinterpret_cast<WPARAM>(&type), ConfigureWrite(4));
    QImage output = m_capture;
    // A chosen aspect rescales the capture, ignoring its own ratio, to the size the preview
    // reported.
    if (m_snapshotAspect > 0) {
      const QSize size = SnapshotOutputSize(m_snapshotAspect);
      output = m_capture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QString error;
    // Filter index 1 writes a bitmap; any other index writes a JPEG at quality 90.
    const bool written = dialog.FilterIndex == 1 ? vcl::WriteBmpFile(dialog.FileName, output, &error)
                                                 : vcl::WriteJpegFile(dialog.FileName, output, 90, &error);
    if (written) {
      WCHAR folder[kConfigurePathUnits] = {};
      const QString path = QFileInfo(dialog.FileName).absolutePath() + "/";
      // The folder, with its trailing slash, is cut short enough to keep the zero terminator the
      // buffer already holds.
      const auto units = std::min<qsizetype>(path.size(), kConfigurePathUnits - 1);
      std::memcpy(folder, path.utf16(), static_cast<size_t>(units) * 2);
      SendToMainForm(DM_CONFIGURE_SNAPSHOTPATH, reinterpret_cast<WPARAM>(folder), 1);
      // The counter grows only after a file was written, so the next default name changes only
      // then.
      ++m_snapshotCounter;
      saved = true;
    } else {
      ShowFormattedMessage("Snapshot", "%s", error.toUtf8().constData());
    }
  }
  // Snapshot state is cleared whatever the outcome, so eventFilter and the list's queued handler
  // no longer reach the dialog's widgets.
  m_capture = QImage();
  if (panel) panel->removeEventFilter(this);
  m_snapshotPanel = nullptr;
  m_aspectList = nullptr;
  return saved;
}

// ---- Full screen, cursor, volume ----------------------------------------------------------

bool TMpegPlayer::GetFullScreen() {
  if (!m_videoWindow) return false;
  LONG mode = 0;
  // False also when the mode cannot be read.
  return m_videoWindow->get_FullScreenMode(&mode) == S_OK && mode == kOaTrue;
}

void TMpegPlayer::SetFullScreen(bool on) {
  if (!m_videoWindow) return;
  // When the renderer refuses the mode nothing else changes, the hooks included.
  if (FAILED(m_videoWindow->put_FullScreenMode(on ? kOaTrue : kOaFalse))) return;
  CComPtr<IBaseFilter> renderer;
  if (GetVideoRender(&renderer) == S_OK) {
    CComPtr<IVideoWindow> window;
    if (SUCCEEDED(renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window))))
      window->SetWindowForeground(kOaTrue);
  }
  SetShowCursor(true);
  // The hooks follow the mode read back, not the one asked for.
  InstallFullScreenHooks(GetFullScreen());
}

// The full-screen window is the renderer's own top-level widget: its mouse
// wheel, keys and double clicks come back to the panel through an
// application event filter (the hooks of the desktop are not ours to set).
// Keys are sent on to the panel as events of its own, so the program's
// application hook sees them there as it would from the panel (Alt+Enter).
void TMpegPlayer::InstallFullScreenHooks(bool on) {
  // m_hooksInstalled keeps the filter from being installed or removed twice.
  if (on == m_hooksInstalled) return;
  if (on)
    qApp->installEventFilter(this);
  else if (qApp)
    qApp->removeEventFilter(this);
  m_hooksInstalled = on;
}

bool TMpegPlayer::eventFilter(QObject *watched, QEvent *event) {
  // The snapshot panel is laid out again on resize; the event still goes on to its usual handling.
  if (watched == m_snapshotPanel && event->type() == QEvent::Resize) StillCapture_LayoutPicturePanel();
  if (m_hooksInstalled && watched != this && watched->isWidgetType()) {
    auto *widget = static_cast<QWidget *>(watched);
    // Only a widget named VideoWindow that is a top-level window is redirected; its wheel, key and
    // double-click events are consumed here.
    if (widget->objectName() == "VideoWindow" && widget->isWindow()) {
      switch (event->type()) {
        case QEvent::Wheel:
          wheelEvent(static_cast<QWheelEvent *>(event));
          return true;
        case QEvent::KeyPress:
          // Sent rather than handled directly, so that keyPressEvent, which leaves full screen on
          // Escape, and any application filter see a key event on the panel.
          QCoreApplication::sendEvent(this, event);
          return true;
        case QEvent::MouseButtonDblClick:
          mouseDoubleClickEvent(static_cast<QMouseEvent *>(event));
          return true;
        default:
          break;
      }
    }
  }
  return QFrame::eventFilter(watched, event);
}

void TMpegPlayer::SetShowCursor(bool show) {
  if (!m_graph) return;
  CComPtr<IBaseFilter> renderer;
  if (GetVideoRender(&renderer) != S_OK) return;
  CComPtr<IVideoWindow> window;
  if (SUCCEEDED(renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window))))
    window->HideCursor(show ? kOaFalse : kOaTrue);
}

int TMpegPlayer::GetVolume() {
  if (!m_basicAudio) return 0;
  LONG volume = -10000;
  if (FAILED(m_basicAudio->get_Volume(&volume))) return 0;
  // Volume in hundredths of a decibel, -10000 to 0, becomes 0 to 100: -5000 gives 50, and -9950
  // gives 0 because the division truncates.
  return (volume + 10000) / 100;
}

void TMpegPlayer::SetVolume(int volume) {
  // Compared before clamping, then mapped back: 50 becomes -5000.
  if (!m_basicAudio || volume == GetVolume()) return;
  volume = std::clamp(volume, 0, 100);
  m_basicAudio->put_Volume(volume * 100 - 10000);
}

void TMpegPlayer::ChangeVolume(int delta) {
  const int before = GetVolume();
  SetVolume(before + delta);
  // OnVolumeChange is raised only when the volume read back really moved, so steps at 0 or 100
  // raise nothing.
  if (GetVolume() != before && OnVolumeChange) OnVolumeChange(this);
}

// ---- Menu ------------------------------------------------------------------------------------

namespace {
QAction *FindIn(QMenu *menu, const QString &name) {
  // Depth-first through submenus; the first action with the name wins.
  for (QAction *a : menu->actions()) {
    if (a->objectName() == name) return a;
    if (a->menu())
      if (QAction *found = FindIn(a->menu(), name)) return found;
  }
  return nullptr;
}
}  // namespace

QAction *TMpegPlayer::FindMenuItem(const QString &name) const { return m_menu ? FindIn(m_menu, name) : nullptr; }

void TMpegPlayer::ClearMenu() {
  if (!m_menu) return;
  for (QAction *a : m_menu->actions()) {
    m_menu->removeAction(a);
    // A submenu's own action goes with the submenu.
    if (!a->menu()) a->deleteLater();
  }
  // Submenus are deleted later as well; actions that CreatePopupMenuItem reparented to the menu
  // stay its children and only lose their names, as do action groups.
  for (QMenu *sub : m_menu->findChildren<QMenu *>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
  for (QObject *child : m_menu->children())
    if (qobject_cast<QAction *>(child) || qobject_cast<QActionGroup *>(child)) child->setObjectName(QString());
}

void TMpegPlayer::CreatePopupMenuItem() {
  // Builds only into an empty menu, so a second call leaves the items as they are.
  if (!m_menu || !m_menu->actions().isEmpty()) return;
  auto add = [this](QMenu *menu, const QString &caption, const QString &name) {
    QAction *item = NewItem(menu, caption, name);
    // Separators get no handler; each named item made here goes through DoMenuItemClick.
    if (caption != "-") connect(item, &QAction::triggered, this, [this, item] { DoMenuItemClick(item); });
    return item;
  };
  add(m_menu, "Play/Pause", "miRun");
  add(m_menu, "Stop", "miStop");
  add(m_menu, "-", QString());
  add(m_menu, "Full Screen", "miFullScreen")->setCheckable(true);
  if (AspectRatioMenuEnabled) {
    QMenu *aspect = new QMenu("Aspect Ratio", m_menu);
    aspect->menuAction()->setObjectName("miAspectRatio");
    m_menu->addMenu(aspect);
    for (auto [caption, name] : {std::pair{"Default", "miRatioDefault"}, std::pair{"4:3", "miRatio4_3"},
                                 std::pair{"16:9", "miRatio16_9"}}) {
      QAction *item = add(aspect, caption, name);
      item->setCheckable(true);
      // Reparented to the top menu while it stays in the submenu's action list.
      item->setParent(m_menu);
    }
  }
  add(m_menu, "Snapshot", "miSnapshot");
  add(m_menu, "-", QString());
  QMenu *volume = new QMenu("Volume", m_menu);
  volume->menuAction()->setObjectName("miVolume");
  m_menu->addMenu(volume);
  add(volume, "Increase", "miIncrease")->setParent(m_menu);
  add(volume, "Decrease", "miDecrease")->setParent(m_menu);
  add(m_menu, "-", QString());
  QMenu *streams = new QMenu("Streams", m_menu);
  streams->menuAction()->setObjectName("miStreams");
  m_menu->addMenu(streams);
  // Stream items use DoStreamMenuItemClick instead of DoMenuItemClick; the submenu is disabled
  // when the splitter has no output pins.
  const int count = AddOutputPinMenuItem(streams, [this](QAction *item) { DoStreamMenuItemClick(item); });
  streams->menuAction()->setEnabled(count != 0);
  // The graph listing is offered only when the module's version flags mark a debug build.
  if (GetModuleFileFlags(nullptr) & VS_FF_DEBUG) {
    add(m_menu, "-", QString());
    add(m_menu, "GraphBuilder Property", "miGraphProperty");
  }
}

void TMpegPlayer::DoMenuPopup() {
  // Read once, so every item is set from the same state.
  const bool video = m_videoWindow != nullptr;
  const bool full = GetFullScreen();
  const int volume = GetVolume();
  auto set = [this](const char *name, auto apply) {
    if (QAction *a = FindMenuItem(name)) apply(a);
  };
  set("miVolume", [&](QAction *a) { a->setEnabled(m_basicAudio != nullptr); });
  set("miIncrease", [&](QAction *a) { a->setEnabled(volume != 100); });
  set("miDecrease", [&](QAction *a) { a->setEnabled(volume != 0); });
  set("miFullScreen", [&](QAction *a) {
    a->setEnabled(video);
    a->setChecked(full);
  });
  set("miAspectRatio", [&](QAction *a) { a->setEnabled(video && !full); });
  set("miRatioDefault", [&](QAction *a) { a->setChecked(m_displayAspect < 0); });
  set("miRatio4_3", [&](QAction *a) { a->setChecked(m_displayAspect == 0.75f); });
  set("miRatio16_9", [&](QAction *a) { a->setChecked(m_displayAspect == 0.5625f); });
  set("miSnapshot", [&](QAction *a) { a->setVisible(video); });
  // Stream marks are set again from DoCheckStreamMenuItemConnected, so they show the pins as they
  // are now.
  if (QAction *streams = FindMenuItem("miStreams"))
    if (QMenu *sub = streams->menu())
      for (QAction *item : sub->actions())
        if (!item->isSeparator()) item->setChecked(DoCheckStreamMenuItemConnected(item));
}

void TMpegPlayer::DoMenuItemClick(QAction *item) {
  const QString name = item->objectName();
  // The aspect values are the same float literals the checks in DoMenuPopup use, so those exact
  // comparisons match; the video window is repositioned even when the aspect did not change.
  auto setAspect = [this](float aspect) {
    if (m_displayAspect != aspect) m_displayAspect = aspect;
    SetVideoWindowPosition(m_videoWindow, true);
  };
  if (name == "miRun") {
    RunToPause();
  } else if (name == "miStop") {
    // Stop is skipped when the status is already 0.
    if (m_status != 0) Stop();
  } else if (name == "miFullScreen") {
    SetFullScreen(!GetFullScreen());
  } else if (name == "miRatioDefault") {
    setAspect(-1);
  } else if (name == "miRatio4_3") {
    setAspect(0.75f);
  } else if (name == "miRatio16_9") {
    setAspect(0.5625f);
  } else if (name == "miSnapshot") {
    StillCaptureToFile();
  } else if (name == "miIncrease") {
    ChangeVolume(10);
  } else if (name == "miDecrease") {
    ChangeVolume(-10);
  } else if (name == "miGraphProperty" && m_graph) {
    QString text;
    CComPtr<IEnumFilters> filters;
    if (SUCCEEDED(m_graph->EnumFilters(&filters)) && filters) {
      IBaseFilter *filter = nullptr;
      // Each filter's name goes on its own line; the enumerated filter and the graph pointer in
      // FILTER_INFO are both released.
      while (filters->Next(1, &filter, nullptr) == S_OK) {
        FILTER_INFO info{};
        if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
          text += QString::fromUtf16(reinterpret_cast<const char16_t *>(info.achName)) + "\r\n";
          if (info.pGraph) info.pGraph->Release();
        }
        filter->Release();
      }
    }
    vcl::Prompts().MessageBox(this, text, QStringLiteral("filters in GraphBuilder"), MB_OK);
  }
}

// ---- Mouse and keyboard ------------------------------------------------------------------

void TMpegPlayer::mousePressEvent(QMouseEvent *event) {
  QFrame::mousePressEvent(event);
  // A left click goes to OnMouseDown when set and toggles play and pause otherwise; a right click
  // opens the menu only when it has items.
  if (event->button() == Qt::LeftButton) {
    if (OnMouseDown)
      OnMouseDown(this, event);
    else
      RunToPause();
  } else if (event->button() == Qt::RightButton) {
    if (m_menu && !m_menu->actions().isEmpty()) m_menu->popup(event->globalPosition().toPoint());
  }
}

void TMpegPlayer::mouseDoubleClickEvent(QMouseEvent *event) {
  QFrame::mouseDoubleClickEvent(event);
  // Toggles only when DblClickEnableFullScreen is set; the base handler runs first either way.
  if (DblClickEnableFullScreen) SetFullScreen(!GetFullScreen());
}

void TMpegPlayer::keyPressEvent(QKeyEvent *event) {
  // Escape is taken only in full screen; other keys go on to QFrame.
  if (event->key() == Qt::Key_Escape && GetFullScreen()) {
    SetFullScreen(false);
    return;
  }
  QFrame::keyPressEvent(event);
}

void TMpegPlayer::wheelEvent(QWheelEvent *event) {
  // One wheel notch (120) changes the volume by 1; a smaller delta, e.g. 60 from a fine-grained
  // wheel, truncates to 0.
  ChangeVolume(event->angleDelta().y() / 120);
  event->accept();
}
