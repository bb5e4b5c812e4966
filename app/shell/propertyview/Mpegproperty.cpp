#include "Mpegproperty.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <climits>

#include "Movieimage.h"
#include "OptionSaveDialog.h"
#include "ProgramUtilities.h"
#include "RenderWindowRunner.h"
#include "services/PrivateMessages.h"
#include "vcl/forms.h"
#include "vcl/prompt.h"

using orvex::TShadowLabel;

namespace {
// The host's system commands that it passes on (the platform's values).
constexpr UINT kSysCommand = 0x0112;
constexpr int kControlHeight = 49;
// The property panel's own size; the player area is at least two thirds of
// its height.
constexpr int kPanelWidth = 300;
constexpr int kPanelHeight = 420;
constexpr QSize kPlayerSize(352, 288);
// The overlaid panel slides out at the tick of tmSource that reads this.
constexpr int kCountdown = 10;
constexpr int kSlideAt = 6;
constexpr int kMinPositionBarWidth = 80;
// From one property line to the next.
constexpr int kLineStep = 15;

QString TimeZero() { return QStringLiteral("00:00:00:00"); }
// A value label's whole text (what it shows may be elided).
constexpr char kWholeText[] = "wholeText";
}  // namespace

TfmMpegProperty::TfmMpegProperty(QWidget *parent) : QFrame(parent) {
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  black.setColor(QPalette::WindowText, Qt::white);
  setPalette(black);

  plControl = new QWidget(this);
  plControl->setObjectName("plControl");
  auto button = [this](const char *name, const QString &text) {
    auto *b = new QPushButton(text, plControl);
    b->setObjectName(name);
    b->setEnabled(false);
    return b;
  };
  sbSourceRun = button("sbSourceRun", "Run");
  sbSourceStop = button("sbSourceStop", "Stop");
  aaFullScreen = button("aaFullScreen", "Full Screen Mode");
  aaCapture = button("aaCapture", "Snap Shot");
  tbSource = new QSlider(Qt::Horizontal, plControl);
  tbSource->setEnabled(false);
  lbSourceTime = new QLabel(TimeZero(), plControl);
  lbSourceDuration = new QLabel(TimeZero(), plControl);
  tbVolume = new QSlider(Qt::Horizontal, plControl);
  tbVolume->setRange(50, 100);
  tbVolume->setToolTip("Volume");
  tbVolume->setEnabled(false);

  mpPlayer = new TMpegPlayer(this);
  mpPlayer->setObjectName("mpPlayer");
  mpPlayer->SetOptions(kAllStreamTypes);
  mpPlayer->DisableScreenSaver = true;
  mpPlayer->AspectRatioMenuEnabled = true;
  mpPlayer->resize(kPlayerSize);
  mpPlayer->OnComplete = [](TMpegPlayer *player) { player->Stop(); };
  tmSource = new QTimer(this);
  tmSource->setInterval(500);
  connect(tmSource, &QTimer::timeout, this, [this] { SourceTick(); });
  tmPropertyPanelShift = new QTimer(this);
  tmPropertyPanelShift->setInterval(50);
  connect(tmPropertyPanelShift, &QTimer::timeout, this, [this] { ShiftPropertyPanel(); });
  mpPlayer->OnStatusChange = [this](TMpegPlayer *player) {
    sbSourceRun->setText(player->Status() == 2 ? "Pause" : "Run");
    if (player->Status() == 2) {
      m_countdown = kCountdown;
      tmSource->start();
    } else if (player->Status() == 0) {
      // Stopped (also at the end): back to the start, paused.
      tmSource->stop();
      player->SetPhysicalPosition(0);
      player->Pause();
      tbSource->setValue(0);
      ShowTime();
    }
  };
  connect(sbSourceRun, &QPushButton::clicked, this, [this] {
    if (mpPlayer->Status() == 2) mpPlayer->Pause();
    else mpPlayer->Run();
  });
  connect(sbSourceStop, &QPushButton::clicked, this, [this] { mpPlayer->Stop(); });
  connect(aaFullScreen, &QPushButton::clicked, this, [this] { mpPlayer->SetFullScreen(!mpPlayer->GetFullScreen()); });
  connect(aaCapture, &QPushButton::clicked, this, [this] { mpPlayer->StillCaptureToFile(); });
  tbSource->setRange(0, 10000);
  connect(tbSource, &QSlider::sliderPressed, this, [this] {
    m_dragState = mpPlayer->Status();
    if (m_dragState == 2) mpPlayer->Pause();
  });
  connect(tbSource, &QSlider::sliderMoved, this, [this](int value) {
    mpPlayer->SetPhysicalPosition(mpPlayer->GetPhysicalDuration() * value / 10000);
    ShowTime();
  });
  connect(tbSource, &QSlider::sliderReleased, this, [this] {
    if (m_dragState == 0) mpPlayer->Stop();
    else if (m_dragState == 2) mpPlayer->Run();
    m_dragState = -1;
  });
  connect(tbVolume, &QSlider::valueChanged, this, [this](int value) {
    if (mpPlayer->GetVolume() != value) mpPlayer->SetVolume(value);
  });
  mpPlayer->OnVolumeChange = [this](TMpegPlayer *player) {
    if (tbVolume->isEnabled()) tbVolume->setValue(player->GetVolume());
  };

  sbProperty = new QScrollArea(this);
  sbProperty->setFrameShape(QFrame::NoFrame);
  sbProperty->setPalette(black);
  m_content = new QWidget;
  m_content->setAutoFillBackground(true);
  m_content->setPalette(black);
  sbProperty->setWidget(m_content);
  sbCopyClipboard = new QPushButton("Copy to ClipBoard", sbProperty);
  sbCopyClipboard->move(0, 0);
  connect(sbCopyClipboard, &QPushButton::clicked, this, [this] { sbCopyClipboardClick(); });

  vcl::HandleFromHwnd(vcl::HandleOf(this))->SetHandler([this](vcl::TMessage &m) { return HandleMessage(m); });
  vcl::TDragManager::Instance().Register(this, this);
  // Pointer moves anywhere in the frame (also over the player's video
  // window and the panel's labels), the wheel over the panel and the
  // player's own resizing all arrive here.
  qApp->installEventFilter(this);
  LayoutFrame();
}

TfmMpegProperty::~TfmMpegProperty() {
  qApp->removeEventFilter(this);
  vcl::TDragManager::Instance().Unregister(this);
  tmPropertyPanelShift->stop();
  // The player goes after this frame: it must not call back into it.
  mpPlayer->OnStatusChange = nullptr;
  mpPlayer->OnComplete = nullptr;
  mpPlayer->OnVolumeChange = nullptr;
  tmSource->stop();
  delete mpPlayer;
}

bool TfmMpegProperty::HandleMessage(vcl::TMessage &m) {
  if (m.Msg == DM_SHOWFILEPROPERTY) {
    const auto *path = reinterpret_cast<const char16_t *>(m.WParam);
    m.Result = path ? OpenPropertyFile(QString::fromUtf16(path)) : 0;
    return true;
  }
  if (m.Msg == kSysCommand && ((m.WParam & 0xFFF0) == 0xF030 || (m.WParam & 0xFFF0) == 0xF120)) {
    // Maximise and restore of the host switch full screen.
    mpPlayer->SetFullScreen((m.WParam & 0xFFF0) == 0xF030);
    m.Result = 1;
    return true;
  }
  if (m.Msg == DM_TOGGLEFULLSCREEN) {
    mpPlayer->SetFullScreen(!mpPlayer->GetFullScreen());
    m.Result = 1;
    return true;
  }
  return false;
}

int TfmMpegProperty::OpenPropertyFile(const QString &path) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  mpPlayer->SetFileName(path);
  if (mpPlayer->Status() < 0) {
    QApplication::restoreOverrideCursor();
    window()->setWindowTitle(QString());
    if (window() != this) window()->close();
    return 0;
  }
  m_path = path;
  ReadPlayerStreams();
  for (QPushButton *b : {sbSourceRun, sbSourceStop}) b->setEnabled(true);
  tbSource->setEnabled(true);
  tbSource->setValue(0);
  m_dragState = -1;
  lbSourceDuration->setText(FormatTimeCode(mpPlayer->GetDuration(), mpPlayer->VideoFPS()));
  lbSourceTime->setText(FormatTimeCode(0, mpPlayer->VideoFPS()));
  tbVolume->setEnabled(mpPlayer->GetAudioEnabled());
  if (tbVolume->isEnabled()) mpPlayer->SetVolume(tbVolume->value());
  m_hasVideo = mpPlayer->Streams() & StreamBit(mpoMPEGVideo);
  aaFullScreen->setEnabled(m_hasVideo);
  aaCapture->setEnabled(m_hasVideo);
  ShowStreamProperties();
  mpPlayer->setCursor(Qt::PointingHandCursor);
  window()->setWindowTitle(path);
  mpPlayer->Run();
  LayoutFrame();
  QApplication::restoreOverrideCursor();
  if (window() != this) {
    // The host in the middle of the screen, never above or left of it.
    if (QScreen *screen = window()->screen()) {
      const QRect available = screen->availableGeometry();
      const QPoint at = available.center() - window()->rect().center();
      window()->move(std::max(available.left(), at.x()), std::max(available.top(), at.y()));
    }
  }
  return 1;
}

void TfmMpegProperty::ReadPlayerStreams() {
  propview::TFileStreams streams;
  for (int n = 0;; ++n) {
    MPEGSTREAMINFO record{};
    if (FAILED(mpPlayer->GetMpegStreamInfo(&record, n))) break;
    streams.records.push_back(record);
  }
  // The old records go with the local list.
  std::swap(m_streams.records, streams.records);
  m_streams.containerType = mpPlayer->GetMpegPacketStreamType();
}

void TfmMpegProperty::ShowTime() {
  lbSourceTime->setText(FormatTimeCode(mpPlayer->GetPosition(), mpPlayer->VideoFPS()));
}

void TfmMpegProperty::ClearProperties() {
  for (QLabel *l : m_labels) delete l;
  for (TShadowLabel *h : m_headings) delete h;
  m_labels.clear();
  m_headings.clear();
  m_y = 10;
  m_rowHeight = 0;
  m_text.clear();
}

void TfmMpegProperty::AddLine(const propview::TPropertyLine &line) {
  if (line.heading) {
    m_y += std::max(15, m_rowHeight);
    auto *h = new TShadowLabel(m_content);
    h->SetWideCaption(QString::fromStdString(line.name));
    QFont font = h->font();
    font.setBold(true);
    h->move(10, m_y);
    if (line.plain) {
      h->SetFontColor(0x00FFFF);  // yellow
      h->setFont(font);
    } else {
      font.setUnderline(true);
      h->setFont(font);
      h->SetFontColor(orvex::clWhite);
      h->SetShadowXPos(0);
      h->SetShadowYPos(1);
      h->SetShadowAllTime(true);
      h->SetPressDown(true);
      h->setCursor(Qt::PointingHandCursor);
      h->setToolTip("Demultiplex " + QString::fromStdString(line.name) + " to new file");
      const int index = line.index;
      const QString title = QString::fromStdString(line.name);
      h->OnMouseEnter = [h](QObject *) {
        h->SetFontColor(0x00FFFF);
        h->SetShadowXPos(1);
        h->SetShadowYPos(2);
      };
      h->OnMouseLeave = [h](QObject *) {
        h->SetFontColor(orvex::clWhite);
        h->SetShadowXPos(0);
        h->SetShadowYPos(1);
      };
      h->OnClick = [this, title, index](QObject *) { WriteStreamToFile(title, index); };
    }
    h->show();
    m_headings.push_back(h);
    m_y += h->height() + 5;
    m_rowHeight = 0;
    return;
  }
  // Rows at least as far apart as the last row is high (a larger font);
  // the columns are placed once all rows are known (ShowStreamProperties).
  auto *name = new QLabel(QString::fromStdString(line.name), m_content);
  name->setStyleSheet("color: aqua; background: transparent");
  name->adjustSize();
  auto *value = new QLabel(QString::fromStdString(line.value), m_content);
  value->setProperty(kWholeText, value->text());
  value->setStyleSheet("color: white; background: transparent");
  value->adjustSize();
  m_y += std::max(15, m_rowHeight);
  m_rowHeight = std::max(name->height(), value->height());
  name->move(0, m_y);
  value->move(0, m_y);
  name->show();
  value->show();
  m_labels.push_back(name);
  m_labels.push_back(value);
}

void TfmMpegProperty::ShowStreamProperties() {
  ClearProperties();
  const auto lines = propview::BuildPropertyLines(m_path, m_streams);
  m_text = propview::PropertyClipboardText(m_path, lines);
  for (const propview::TPropertyLine &line : lines) AddLine(line);
  // Names end at x 125 and values start 5 px after them, unless a name is
  // wider; the panel widens to the widest value so that no value runs past
  // its edge.
  int nameRight = 125, contentWidth = kPanelWidth - 20;
  for (size_t i = 0; i + 1 < m_labels.size(); i += 2) nameRight = std::max(nameRight, 10 + m_labels[i]->width());
  for (size_t i = 0; i + 1 < m_labels.size(); i += 2) {
    m_labels[i]->move(nameRight - m_labels[i]->width(), m_labels[i]->y());
    m_labels[i + 1]->move(nameRight + 5, m_labels[i + 1]->y());
    contentWidth = std::max(contentWidth, m_labels[i + 1]->geometry().right() + 1 + 10);
  }
  for (const TShadowLabel *h : m_headings) contentWidth = std::max(contentWidth, h->geometry().right() + 1 + 10);
  m_content->resize(contentWidth, m_y + 30);
  const QScreen *screen = this->screen();
  // Within the screen beside a player of the usual size.
  const int limit = screen ? screen->availableGeometry().width() - kPlayerSize.width() : INT_MAX;
  const int margin = sbProperty->verticalScrollBar()->sizeHint().width() + 4;
  m_panelWidth = std::clamp(contentWidth + margin, kPanelWidth, std::max(kPanelWidth, limit));
}

void TfmMpegProperty::sbCopyClipboardClick() {
  QClipboard *clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(m_text));
}

void TfmMpegProperty::WriteStreamToFile(const QString &title, int index) {
  if (index < 0 || index >= static_cast<int>(m_streams.records.size())) return;
  propview::TStreamFileChoice choice;
  if (!propview::ChooseStreamFile(m_streams.records[static_cast<size_t>(index)], &choice)) return;
  TOptionSaveDialog dialog(this);
  dialog.Title = "Demultiplex the " + title + " to new file...";
  dialog.Filter = QString::fromStdString(choice.filter);
  dialog.DefaultExt = QString::fromStdString(choice.extension);
  dialog.FilterIndex = 1;
  dialog.PromptWhenFileExist = true;
  dialog.InputPaths = {m_path};
  dialog.InitialDir = QFileInfo(m_path).path();
  dialog.FileName = propview::DefaultStreamFileName(m_path, choice);
  if (!dialog.Execute()) return;
  mpPlayer->Pause();
  const bool toWav = dialog.FilterIndex == 2;
  QString error;
  const int result = propview::WriteStreamToFile(m_path, index, dialog.FileName, toWav,
                                                 Runner ? Runner : RenderWindowRunner(this), &error);
  // Every failure says why, a completed write that could not replace the
  // target included; a cancel by the user says nothing.
  if (result != 1 && !error.isEmpty()) vcl::Prompts().MessageBox(this, error, "Operation stoped", MB_OK);
  if (result == 0) return;
  if (MainWindow) vcl::PostWindowMessage(MainWindow, DM_FILECREATED, 0, 0);
}

int TfmMpegProperty::ControlPanelMinWidth() const {
  const int labels = lbSourceTime->sizeHint().width() + lbSourceDuration->sizeHint().width() + tbVolume->width() + 15;
  // The buttons carry their captions here, which makes the first row the
  // wider one: the position bar keeps a usable width inside the panel.
  int row = 5;
  for (const QPushButton *b : {sbSourceRun, sbSourceStop, aaFullScreen, aaCapture}) row += b->sizeHint().width() + 2;
  row += 3 + kMinPositionBarWidth + 5;
  return std::max(labels, row);
}

void TfmMpegProperty::LayoutFrame() {
  if (m_layingOut) return;
  m_layingOut = true;
  const int controlWidth = ControlPanelMinWidth();
  if (m_hasVideo) FitPlayerToScreen();
  const QSize player = mpPlayer->size();
  // Without a video window the area is what the control panel needs beside
  // the panel.
  const int areaWidth = m_hasVideo ? player.width() : std::max(0, controlWidth - m_panelWidth);
  const int areaHeight = std::max(m_hasVideo ? player.height() : 0, kPanelHeight * 2 / 3);
  m_area = QRect(0, kControlHeight, areaWidth, areaHeight);
  m_overlaid = areaWidth > 2 * m_panelWidth;
  if (m_overlaid) {
    const QScreen *screen = this->screen();
    const QSize limit = screen ? screen->geometry().size() : QSize(INT_MAX / 2, INT_MAX / 2);
    const int right = std::min(m_area.x() + m_area.width(), limit.width());
    const int bottom = std::min(m_area.y() + m_area.height(), limit.height());
    const int top = bottom / 2;
    const int panelBottom = bottom - 20 > 50 ? bottom - 20 : bottom;
    m_home = QRect(right - m_panelWidth - 20, top, m_panelWidth, std::max(0, panelBottom - top));
    m_layoutHome = m_home;
  } else {
    m_home = QRect(m_area.x() + areaWidth, m_area.y(), m_panelWidth, areaHeight);
  }
  const QSize frameSize(std::max(controlWidth, areaWidth + (m_overlaid ? 0 : m_panelWidth)),
                        kControlHeight + areaHeight);
  // The control panel keeps room for its time labels and the volume bar.
  setMinimumWidth(controlWidth);
  resize(frameSize);
  // The host's client area is the frame.
  if (window() != this) window()->resize(frameSize);
  m_layingOut = false;
  tmPropertyPanelShift->stop();
  m_countdown = kCountdown;
  sbProperty->setGeometry(m_home);
  LayoutChildren();
}

void TfmMpegProperty::FitPlayerToScreen() {
  // The player keeps its own size where the window fits its screen with it;
  // otherwise it is scaled down, its shape kept, to what fits beside or
  // under the panel and below the control panel.
  const QSize limit = vcl::AvailableClientSize(this);
  QSize player = mpPlayer->size();
  for (int pass = 0; pass < 2; ++pass) {
    const bool overlaid = player.width() > 2 * m_panelWidth;
    const int maxWidth = std::max(1, limit.width() - (overlaid ? 0 : m_panelWidth));
    const int maxHeight = std::max(1, limit.height() - kControlHeight);
    if (player.width() <= maxWidth && player.height() <= maxHeight) break;
    const double scale = std::min(double(maxWidth) / player.width(), double(maxHeight) / player.height());
    player = QSize(static_cast<int>(player.width() * scale), static_cast<int>(player.height() * scale))
                 .expandedTo(mpPlayer->minimumSize());
  }
  if (player != mpPlayer->size()) mpPlayer->resize(player);
}

void TfmMpegProperty::LayoutChildren() {
  plControl->setGeometry(0, 0, width(), kControlHeight);
  LayoutControlPanel();
  mpPlayer->setVisible(m_hasVideo);
  if (m_hasVideo)
    mpPlayer->move(m_area.x() + (m_area.width() - mpPlayer->width()) / 2,
                   m_area.y() + (m_area.height() - mpPlayer->height()) / 2);
  // Overlaid: lowered inner and raised outer bevel; beside: none.
  sbProperty->setFrameStyle(m_overlaid ? QFrame::Box | QFrame::Raised : QFrame::NoFrame);
  // A panel at home stays whole inside a frame narrower than its layout (the
  // user narrowed the window): its values are never beyond the frame's edge.
  // A panel that has slid keeps its place.
  const bool atHome = sbProperty->x() <= m_home.x();
  if (m_overlaid) m_home.moveLeft(std::max(0, std::min(m_layoutHome.x(), width() - m_home.width() - 20)));
  const int x = m_overlaid && !atHome ? std::max(m_home.x(), sbProperty->x()) : m_home.x();
  sbProperty->setGeometry(QRect(QPoint(x, m_home.y()), m_home.size()));
  sbProperty->raise();
  sbCopyClipboard->adjustSize();
  sbCopyClipboard->raise();
  HideCutPanelText();
}

void TfmMpegProperty::HideCutPanelText() {
  // A name, heading or button of the panel that the frame's right edge would
  // cut (while the panel slides out, or while the frame is narrower than the
  // place its panel was laid out for) is not shown until the panel is back.
  const int edge = width();
  auto place = [this, edge](QWidget *w) { w->setVisible(w->mapTo(this, QPoint(w->width(), 0)).x() <= edge); };
  place(sbCopyClipboard);
  for (size_t i = 0; i < m_labels.size(); i += 2) place(m_labels[i]);
  for (TShadowLabel *h : m_headings) place(h);
  // A value is never cut away: what does not fit before that edge, or the
  // panel's own, is elided (its whole text in its tip).
  const QWidget *view = sbProperty->viewport();
  const int right = std::min(edge, view->mapTo(this, QPoint(view->width(), 0)).x());
  for (size_t i = 1; i < m_labels.size(); i += 2) {
    QLabel *value = m_labels[i];
    const QString whole = value->property(kWholeText).toString();
    const int room = right - value->mapTo(this, QPoint(0, 0)).x();
    if (whole.isEmpty()) {
      place(value);
      continue;
    }
    const QFontMetrics metrics = value->fontMetrics();
    // The label's own margins besides its text.
    const int extra = std::max(0, value->sizeHint().width() - metrics.horizontalAdvance(value->text()));
    QString shown = metrics.horizontalAdvance(whole) + extra <= room
                        ? whole
                        : metrics.elidedText(whole, Qt::ElideRight, std::max(0, room - extra));
    // Too short to elide (no wider than the ellipsis) and still too wide.
    if (metrics.horizontalAdvance(shown) + extra > room) shown.clear();
    if (value->text() != shown && !shown.isEmpty()) {
      value->setText(shown);
      value->setToolTip(shown == whole ? QString() : whole);
      value->adjustSize();
    }
    value->setVisible(!shown.isEmpty());
  }
}

void TfmMpegProperty::LayoutControlPanel() {
  const int width = plControl->width();
  int x = 5;
  for (QPushButton *b : {sbSourceRun, sbSourceStop, aaFullScreen, aaCapture}) {
    b->adjustSize();
    b->move(x, 2);
    x += b->width() + 2;
  }
  // The position bar stretches to 5 px from the right edge; below it the
  // volume bar keeps 5 px from the edge and the duration 5 px left of that.
  tbSource->setGeometry(x + 3, 4, std::max(10, width - 5 - (x + 3)), 20);
  tbVolume->setGeometry(width - 5 - tbVolume->width(), 27, tbVolume->width(), 20);
  lbSourceDuration->adjustSize();
  lbSourceDuration->move(tbVolume->x() - 5 - lbSourceDuration->width(), 29);
  lbSourceTime->adjustSize();
  lbSourceTime->move(5, 29);
}

void TfmMpegProperty::SourceTick() {
  if (mpPlayer->Status() != 2) return;
  const int reading = m_countdown;
  if (m_countdown > 0) --m_countdown;
  if (reading == kSlideAt && m_overlaid) tmPropertyPanelShift->start();
  if (m_dragState >= 0) return;
  const LONGLONG length = std::max<LONGLONG>(1, mpPlayer->GetPhysicalDuration());
  tbSource->setValue(static_cast<int>(mpPlayer->GetPhysicalPosition() * 10000 / length));
  ShowTime();
}

void TfmMpegProperty::ShiftPropertyPanel() {
  const int edge = m_area.x() + m_area.width();
  const int x = std::min(edge, sbProperty->x() + 5);
  sbProperty->move(x, sbProperty->y());
  HideCutPanelText();
  if (x >= edge) tmPropertyPanelShift->stop();
}

void TfmMpegProperty::ShowPropertyPanel() {
  tmPropertyPanelShift->stop();
  m_countdown = kCountdown;
  if (m_overlaid) sbProperty->move(m_home.topLeft());
  HideCutPanelText();
}

void TfmMpegProperty::PointerMoved(const QPoint &pos) {
  if (!m_overlaid) return;
  // The band starts 10 px left of the home place's right edge and runs one
  // panel width to the right.
  const int bandLeft = m_home.x() + m_home.width() - 10;
  const bool inBand = pos.x() >= bandLeft && pos.x() < bandLeft + m_panelWidth;
  if (inBand || sbProperty->geometry().contains(pos)) ShowPropertyPanel();
}

bool TfmMpegProperty::DragOver(QObject *source, const QPoint &) {
  // Only a thumbnail whose file has a stream the view can show.
  const auto *image = dynamic_cast<TMpegImage *>(source);
  return image && image->KindFlags() != 0 && !image->FileName().isEmpty();
}

void TfmMpegProperty::DragDrop(QObject *source, const QPoint &local) {
  if (!DragOver(source, local)) return;
  OpenPropertyFile(static_cast<TMpegImage *>(source)->FileName());
}

bool TfmMpegProperty::eventFilter(QObject *watched, QEvent *event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseMove && type != QEvent::Wheel && type != QEvent::Resize) return false;
  if (!watched->isWidgetType()) return false;
  auto *widget = static_cast<QWidget *>(watched);
  if (type == QEvent::Resize) {
    // The player sizes itself to its video; the area follows.
    if (widget == mpPlayer && !mpPlayer->GetFullScreen()) LayoutFrame();
    // The panel's view is laid out after the frame when shown or resized:
    // the room of its values follows it.
    if (widget == sbProperty->viewport()) HideCutPanelText();
    return false;
  }
  if (widget != this && !isAncestorOf(widget)) return false;
  if (type == QEvent::Wheel) {
    if (widget != sbProperty && !sbProperty->isAncestorOf(widget)) return false;
    // A notch scrolls the desktop's number of lines of the list (a single
    // position, a pixel here, would hardly move it); a turn away from the
    // user goes towards the top. Fine-grained wheels and touchpads send parts
    // of a notch: they add up.
    QScrollBar *bar = sbProperty->verticalScrollBar();
    const int delta = m_wheelRemainder + static_cast<QWheelEvent *>(event)->angleDelta().y();
    m_wheelRemainder = delta % 120;
    bar->setValue(bar->value() - delta / 120 * QApplication::wheelScrollLines() * kLineStep);
    return true;
  }
  if ((widget == mpPlayer || mpPlayer->isAncestorOf(widget)) && mpPlayer->GetFullScreen()) return false;
  PointerMoved(mapFromGlobal(static_cast<QMouseEvent *>(event)->globalPosition().toPoint()));
  return false;
}

void TfmMpegProperty::resizeEvent(QResizeEvent *event) {
  QFrame::resizeEvent(event);
  LayoutChildren();
}
