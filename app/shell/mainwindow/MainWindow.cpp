#include "MainWindow.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDir>
#include <QTimer>
#include <QFileInfo>
#include <QLinearGradient>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include "AboutWindow.h"
#include "Mpegplayer.h"
#include "Subfiltercheck.h"
#include "Viewer.h"
#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "ProgramUtilities.h"

// The title bar: the title picture on the left (dragging it moves the
// window), the background picture for the rest.
class TTitleBar : public QWidget {
 public:
  explicit TTitleBar(QWidget *parent) : QWidget(parent) { setFixedHeight(40); }
  std::function<void()> OnDblClick;

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QLinearGradient ground(0, 0, 0, height());
    ground.setColorAt(0, QColor(0x2A, 0x4F, 0x9A));
    ground.setColorAt(1, QColor(0x0E, 0x23, 0x5A));
    p.fillRect(rect(), ground);
    // The title picture.
    QLinearGradient title(0, 0, 270, 0);
    title.setColorAt(0, QColor(0xF0, 0xA0, 0x20));
    title.setColorAt(1, QColor(0x2A, 0x4F, 0x9A, 0));
    p.fillRect(QRect(0, 0, 270, height()), title);
    p.setPen(Qt::white);
    p.setBrush(QColor(0, 0, 0x80));
    p.drawEllipse(QRect(8, 6, 28, 28));
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(18);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(8, 6, 28, 28), Qt::AlignCenter, QStringLiteral("O"));
  }
  void mousePressEvent(QMouseEvent *event) override {
    if (event->button() == Qt::LeftButton && event->position().x() < 270 && window()->windowHandle())
      window()->windowHandle()->startSystemMove();
  }
  void mouseDoubleClickEvent(QMouseEvent *event) override {
    if (event->position().x() < 270 && OnDblClick) OnDblClick();
  }
};

namespace {
const char *const kCaptions[] = {"Real-Time Editor", "Quick Joiner", "MPEG Multiplex"};
const char *const kHints[] = {"Real-Time mpeg edit tool, quick preview without render.",
                              "Quick join two or more mpeg files into one file",
                              "Combine MPEG Video and Audio bitstreams into a single stream."};
// Which frames a button asks to close, in order.
const int kOthers[3][2] = {{TfmMain::feMultiplex, TfmMain::feJoiner},
                           {TfmMain::feEditor, TfmMain::feMultiplex},
                           {TfmMain::feEditor, TfmMain::feJoiner}};

// The feature buttons' face: up, hover and down frames side by side.
QImage FeatureButtonFace(int width, int height) {
  QImage face(width * 3, height, QImage::Format_RGB32);
  QPainter p(&face);
  const QColor tops[3] = {QColor(0x3C, 0x6E, 0xC8), QColor(0x50, 0x88, 0xE8), QColor(0xF0, 0xA0, 0x20)};
  const QColor bottoms[3] = {QColor(0x12, 0x2C, 0x6A), QColor(0x1A, 0x3C, 0x8A), QColor(0xA0, 0x60, 0x10)};
  for (int i = 0; i < 3; ++i) {
    QLinearGradient ground(0, 0, 0, height);
    ground.setColorAt(0, tops[i]);
    ground.setColorAt(1, bottoms[i]);
    p.fillRect(QRect(i * width, 0, width, height), ground);
    p.setPen(QColor(0xFF, 0xFF, 0xFF, 0x60));
    p.drawRect(QRect(i * width, 0, width - 1, height - 1));
  }
  return face;
}

orvex::TShadowLabel *MakeLabel(QWidget *parent, const QString &text, orvex::TColor color) {
  auto *label = new orvex::TShadowLabel(parent);
  label->SetAutoSize(true);
  label->SetFontColor(color);
  label->SetWideCaption(text);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}
}  // namespace

TfmMain::TfmMain(QWidget *parent) : vcl::TForm(parent) {
  WriteTraceLine(QStringLiteral("TfmMain::TfmMain start"));
  setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setSizeGripEnabled(false);
  resize(794, 441);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new TTitleBar(this);
  Panel1->OnDblClick = [this] {
    if (GetModuleFileFlags(nullptr) & VS_FF_DEBUG) {
      vcl::CopyImageToClipboard(grab().toImage());
      QApplication::beep();
    }
  };
  layout->addWidget(Panel1);
  const ULONGLONG version = GetModuleVersionInfo(nullptr, nullptr, nullptr, nullptr);
  slVersion = MakeLabel(Panel1, FormatVersionText(static_cast<DWORD>(version >> 32), static_cast<DWORD>(version),
                                                  GetModuleFileFlags(nullptr)),
                        orvex::clWhite);
  slVersion->SetShadowAllTime(true);
  slAbout = MakeLabel(Panel1, QStringLiteral("Tools"), orvex::clWhite);
  slAbout->setCursor(Qt::PointingHandCursor);
  slAbout->setToolTip(QStringLiteral("About Trellant"));
  slTemp2 = MakeLabel(Panel1, QStringLiteral(" - "), orvex::clWhite);
  slExit = MakeLabel(Panel1, QStringLiteral("Exit"), orvex::clWhite);
  slExit->setCursor(Qt::PointingHandCursor);
  slImagesCount = new QLabel(Panel1);
  slImagesCount->setStyleSheet(QStringLiteral("color: #FFFF80; font-weight: bold;"));
  slImagesCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  slImagesCount->setToolTip(QStringLiteral("About Trellant"));
  slImagesCount->hide();

  pmAbout = new QMenu(this);
  miFilterMerit = pmAbout->addAction(QStringLiteral("DirectShow filter's merit"), this, [this] {
    TfmFilterCheck check(this);
    check.ShowModal();
  });
  pmAbout->addSeparator();
  miAbout = pmAbout->addAction(QStringLiteral("About"), this, [this] { ShowAbout(); });
  miHelp = pmAbout->addAction(QStringLiteral("Help"));
  miHelp->setEnabled(false);  // no help file on this platform
  slAbout->OnMouseDown = [this](QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) pmAbout->popup(slAbout->mapToGlobal(QPoint(50, slAbout->height())));
  };
  slExit->OnMouseUp = [this](QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) close();
  };

  for (int i = 0; i < 3; ++i) {
    auto *button = new orvex::TBitmapButton(Panel1);
    button->SetCaption(QString::fromLatin1(kCaptions[i]));
    button->setToolTip(QString::fromLatin1(kHints[i]));
    button->SetGroupIndex(1);
    button->SetFontColor(orvex::clWhite);
    button->SetNumGlyphs(3);
    button->SetBackgroundBitmap(FeatureButtonFace(128, 26));
    button->SetBounds(0, 8, 128, 26);
    button->setEnabled(false);
    button->OnClick = [this, i](QObject *) { SwitchFeature(static_cast<TFeature>(i)); };
    button->OnButtonDown = [button](QObject *) { button->SetCaptionShadow(false); };
    button->OnButtonUp = [button](QObject *) { button->SetCaptionShadow(true); };
    m_buttons[static_cast<size_t>(i)] = button;
  }

  TMpegVideoBar1 = new TMpegVideoBar(this);
  layout->addWidget(TMpegVideoBar1);

  Splitter1 = new QSplitter(Qt::Horizontal, this);
  Splitter1->setChildrenCollapsible(false);
  Panel2 = new QWidget(Splitter1);
  Panel2->setToolTip(QStringLiteral("Please select the mpeg file's folder"));
  auto *treeLayout = new QVBoxLayout(Panel2);
  treeLayout->setContentsMargins(0, 0, 0, 0);
  feMpegFolder = new TFolderExplorer(Panel2);
  treeLayout->addWidget(feMpegFolder);
  plFeature = new QWidget(Splitter1);
  plFeature->setAutoFillBackground(true);
  Splitter1->addWidget(Panel2);
  Splitter1->addWidget(plFeature);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({167, 600});
  // A drag of the splitter is negotiated with the feature frames: a refused
  // move puts the tree's width back as it was before that move.
  Splitter1->handle(1)->installEventFilter(this);
  plFeature->installEventFilter(this);
  connect(Splitter1, &QSplitter::splitterMoved, this, [this] { Splitter1Moved(); });
  layout->addWidget(Splitter1, 1);

  feMpegFolder->OnChangeFolder = [this](const QString &path) { feMpegFolderChangeFolder(path); };
  feMpegFolder->OnRenameFolder = [this](const QString &path) { feMpegFolderRenameFolder(path); };
  feMpegFolder->OnLoadExplorer = [this] { feMpegFolderLoadExplorer(); };
  vcl::TDragManager::Instance().Register(feMpegFolder, this);

  Hub.OwnedFrames.push_back(vcl::HandleOf(TMpegVideoBar1));
  Hub.ImagesCountLabel = slImagesCount;
  Hub.ViewerFactory = [this]() -> vcl::TForm * {
    auto *viewer = new TmdiViewer(this);
    viewer->Property()->MainWindow = Handle();
    return viewer;
  };
  Hub.Install(this);
  TMpegVideoBar1->SetHubWindow(Handle());
  // With TRELLANT_SCREENSHOTS naming a folder, the window is saved there
  // after each fill of the strip (documentation pictures, scripted runs).
  const QString shots = qEnvironmentVariable("TRELLANT_SCREENSHOTS");
  if (!shots.isEmpty()) {
    // A timer of the window's own, so none is left pending when it goes.
    auto *shot = new QTimer(this);
    shot->setSingleShot(true);
    shot->setInterval(300);
    connect(shot, &QTimer::timeout, this, [this, shots] {
      QDir().mkpath(shots);
      grab().save(QDir(shots).filePath(QStringLiteral("Orvex_main.png")));
      WriteTraceLine(QStringLiteral("Screenshot saved"));
    });
    TMpegVideoBar1->OnFillComplete = [shot] { shot->start(); };
  }
  SetShellOwnerWindow(Handle());
  // The program's main form: the players of every window (the viewer's
  // included) send their settings here, where the hub stores them.
  TMpegPlayer::SetApplicationMainForm(Handle());
  LayoutTitle();
}

TfmMain::~TfmMain() {
  if (TMpegPlayer::ApplicationMainForm() == Handle()) TMpegPlayer::SetApplicationMainForm(nullptr);
  vcl::TDragManager::Instance().Unregister(feMpegFolder);
  m_storePlacement = false;
  // The strip's worker calls into the window: stop it before anything goes.
  TMpegVideoBar1->StopThread();
  // The workspaces go while the window is whole: their teardown stops graphs
  // and moves video windows out of their players, and a widget moved within
  // a window that Qt is already destroying crashes in Qt's focus chain.
  for (QWidget *&frame : m_frames) {
    delete frame;
    frame = nullptr;
  }
}

void TfmMain::SetFeatureFrame(TFeature feature, QWidget *frame) {
  m_frames[feature] = frame;
  if (frame) {
    frame->setParent(plFeature);
    frame->setGeometry(plFeature->rect());
    frame->hide();
  }
  m_buttons[feature]->setEnabled(frame != nullptr);
  HWND handle = frame ? vcl::HandleOf(frame) : nullptr;
  if (feature == feEditor) Hub.Editor = handle;
  if (feature == feJoiner) Hub.Joiner = handle;
  if (feature == feMultiplex) Hub.MultiplexFrontEnd = handle;
}

bool TfmMain::SwitchFeature(TFeature feature) {
  QWidget *target = m_frames[feature];
  if (!target) return false;
  if (target->isVisible()) return true;
  for (int other : kOthers[feature]) {
    QWidget *frame = m_frames[static_cast<size_t>(other)];
    if (!frame || !frame->isVisible()) continue;
    if (!THub::QueryCloseFeature(vcl::HandleOf(frame))) {
      m_buttons[static_cast<size_t>(other)]->SetDown(true);
      return false;
    }
    frame->hide();
    Hub.NotifyFeatureChanged();
  }
  target->setGeometry(plFeature->rect());
  target->show();
  m_buttons[feature]->SetDown(true);
  for (int other : kOthers[feature]) m_buttons[static_cast<size_t>(other)]->SetDown(false);
  return true;
}

void TfmMain::showEvent(QShowEvent *event) {
  vcl::TForm::showEvent(event);
  if (!m_shown) {
    m_shown = true;
    FormShow();
  }
}

void TfmMain::FormShow() {
  setWindowTitle(QStringLiteral("Trellant Orvex"));
  m_hook = std::make_unique<vcl::TApplicationHook>();
  m_hook->OnKey = [this](QWidget *target, QKeyEvent *event) { return ApplicationKey(target, event); };
  m_hook->OnWheel = [this](QWidget *target, QWheelEvent *event) { return ApplicationWheel(target, event); };
  // The form active last: where Alt+Enter goes while the window that has the
  // keyboard is no form (a player's full-screen window, a top-level of its
  // own, and, once it is back in its panel, none that Qt counts active).
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *window) {
    if (!window) return;
    for (QWidget *top : QApplication::topLevelWidgets())
      if (top->windowHandle() == window && dynamic_cast<vcl::TForm *>(top)) m_lastActiveForm = top;
  });
  if (isActiveWindow()) m_lastActiveForm = this;
  if (!RestoreWindowPlacement()) resize(790, 470);
  // The default size on a small screen, or a placement from a larger one,
  // stays inside the screen.
  vcl::KeepOnScreen(this);
  const int width = LoadExplorerWidth();
  if (width > 0) Splitter1->setSizes({width, std::max(1, Splitter1->width() - width)});
  // The first feature that exists is shown, as a click on its button would.
  for (int i = 0; i < 3; ++i)
    if (m_frames[static_cast<size_t>(i)]) {
      SwitchFeature(static_cast<TFeature>(i));
      break;
    }
  LoadCustomCursors();
  m_storePlacement = true;
  m_negotiate = true;
  feMpegFolder->Load();
  WriteTraceLine(QStringLiteral("FormShow:Complete"));
}

void TfmMain::LayoutTitle() {
  if (!Panel1) return;
  const int w = Panel1->width();
  const int mid = (Panel1->height() - slExit->height()) / 2;
  slVersion->move(50, mid);
  slExit->move(w - 10 - slExit->width(), mid);
  slAbout->move(slExit->x() - 10 - slAbout->width(), mid);
  slTemp2->move(slExit->x() - 5 - slTemp2->width() / 2, mid);
  // The count stands under the Tools/Exit pair, right-aligned with Exit.
  slImagesCount->setGeometry(slExit->x() + slExit->width() - 160, Panel1->height() - 14, 160, 14);
  int x = 270;
  for (auto *button : m_buttons) {
    button->SetBounds(x, 7, 128, 26);
    x += 132;
  }
}

bool TfmMain::plFeatureCanResize(int &width, int &height) {
  for (QWidget *frame : {m_frames[feEditor], m_frames[feJoiner], m_frames[feMultiplex]})
    if (frame && !QueryControlResize(frame, &width, &height)) return false;
  return true;
}

bool TfmMain::Splitter1CanResize(int &treeWidth) {
  const int client = Splitter1->width(), handle = Splitter1->handleWidth();
  int w = client - treeWidth - handle, h = plFeature->height();
  if (w < 1 || !plFeatureCanResize(w, h)) return false;
  treeWidth = client - w - handle;
  return true;
}

void TfmMain::Splitter1Moved() {
  if (m_splitterAdjusting) return;
  int tree = Panel2->width();
  if (!Splitter1CanResize(tree)) tree = m_treeWidthAccepted >= 0 ? m_treeWidthAccepted : Panel2->width();
  m_treeWidthAccepted = tree;
  if (tree != Panel2->width()) {
    m_splitterAdjusting = true;
    Splitter1->setSizes({tree, std::max(1, Splitter1->width() - Splitter1->handleWidth() - tree)});
    m_splitterAdjusting = false;
  }
  StoreExplorerWidth(Panel2->width());
}

bool TfmMain::eventFilter(QObject *watched, QEvent *event) {
  if (watched == plFeature && event->type() == QEvent::Resize) {
    // plFeatureResize: the frames fill the panel.
    for (QWidget *frame : m_frames)
      if (frame) frame->setGeometry(plFeature->rect());
  } else if (event->type() == QEvent::MouseButtonPress && watched == Splitter1->handle(1)) {
    m_treeWidthAccepted = Panel2->width();
  }
  return vcl::TForm::eventFilter(watched, event);
}

bool TfmMain::CanResize(int &width, int &height) {
  if (!m_negotiate || isMaximized() || isFullScreen()) return vcl::TForm::CanResize(width, height);
  // Everything but the feature panel keeps its size: the tree, the splitter,
  // the title bar and the strip.
  const int otherWidth = this->width() - plFeature->width(), otherHeight = this->height() - plFeature->height();
  int w = width - otherWidth, h = height - otherHeight;
  if (w < 1 || h < 1) return false;
  if (!plFeatureCanResize(w, h)) return false;
  width = w + otherWidth;
  height = h + otherHeight;
  return vcl::TForm::CanResize(width, height);
}

void TfmMain::resizeEvent(QResizeEvent *event) {
  vcl::TForm::resizeEvent(event);
  LayoutTitle();
  for (QWidget *frame : m_frames)
    if (frame) frame->setGeometry(plFeature->rect());
  PlacementChanged();
}

void TfmMain::moveEvent(QMoveEvent *event) {
  vcl::TForm::moveEvent(event);
  PlacementChanged();
}

void TfmMain::changeEvent(QEvent *event) {
  vcl::TForm::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) PlacementChanged();
}

void TfmMain::PlacementChanged() {
  if (!m_storePlacement || !isVisible()) return;
  if (isMaximized() || isFullScreen()) {
    StoreWindowPlacement(0, 0, 0x7FFFFFFF, 0x7FFFFFFF);
  } else {
    const QRect g = geometry();
    StoreWindowPlacement(g.x(), g.y(), g.width(), g.height());
  }
}

void TfmMain::StoreWindowPlacement(int left, int top, int width, int height) {
  int maximized = width > 0x3FFFFFFE ? 1 : 0;
  vcl::SendMessageW(Handle(), DM_CONFIGURE_WINDOWMAXIMIZED, reinterpret_cast<WPARAM>(&maximized), ConfigureWrite(4));
  if (maximized) return;
  int32_t bounds[4] = {left, top, width, height};
  vcl::SendMessageW(Handle(), DM_CONFIGURE_WINDOWBOUNDS, reinterpret_cast<WPARAM>(bounds), ConfigureWrite(16));
}

bool TfmMain::RestoreWindowPlacement() {
  int32_t maximized = 0;
  vcl::SendMessageW(Handle(), DM_CONFIGURE_WINDOWMAXIMIZED, reinterpret_cast<WPARAM>(&maximized), ConfigureRead(4));
  int32_t bounds[4] = {0, 0, 0, 0};
  bool found = false;
  if (vcl::SendMessageW(Handle(), DM_CONFIGURE_WINDOWBOUNDS, reinterpret_cast<WPARAM>(bounds), ConfigureRead(16)) == 1 &&
      bounds[2] > 0 && bounds[3] > 0) {
    setGeometry(bounds[0], bounds[1], bounds[2], bounds[3]);
    found = true;
  }
  if (maximized == 1) showMaximized();
  return found;
}

int TfmMain::LoadExplorerWidth() {
  int32_t width = -1;
  if (vcl::SendMessageW(Handle(), DM_CONFIGURE_EXPLORERWIDTH, reinterpret_cast<WPARAM>(&width), ConfigureRead(4)) != 1)
    return -1;
  return width;
}

void TfmMain::StoreExplorerWidth(int width) {
  int32_t value = width;
  vcl::SendMessageW(Handle(), DM_CONFIGURE_EXPLORERWIDTH, reinterpret_cast<WPARAM>(&value), ConfigureWrite(4));
}

void TfmMain::SaveExplorerPidl() {
  WriteTraceLine(QStringLiteral("Save current path ") + feMpegFolder->CurrentFolder());
  if (LPCITEMIDLIST list = feMpegFolder->CurrentPIDL())
    vcl::SendMessageW(Handle(), DM_CONFIGURE_EXPLORERPIDL, reinterpret_cast<WPARAM>(list), 1);
  WriteTraceLine(QStringLiteral("Save current path OK."));
}

void TfmMain::feMpegFolderChangeFolder(const QString &path) {
  setWindowTitle(path);
  const std::u16string wide = path.toStdU16String();
  vcl::SendMessageW(Handle(), DM_SETMPEGDIR, reinterpret_cast<WPARAM>(wide.c_str()), 0);
  SaveExplorerPidl();
}

void TfmMain::feMpegFolderRenameFolder(const QString &path) {
  setWindowTitle(path);
  // The strip watches only its folder and that folder's parent: a folder
  // further up renamed reaches it from the tree.
  TMpegVideoBar1->RenameFolder(path);
  SaveExplorerPidl();
}

void TfmMain::feMpegFolderLoadExplorer() {
  WriteTraceLine(QStringLiteral("TfmMain::feMpegFolderLoadExplorer get explorer pidl."));
  // A start folder given by the environment (scripted runs) comes first.
  const QString start = qEnvironmentVariable("ORVEX_START_FOLDER");
  bool selected = !start.isEmpty() && feMpegFolder->SetCurrentFolder(start);
  if (!selected) {
    int32_t size = -1;
    if (vcl::SendMessageW(Handle(), DM_CONFIGURE_EXPLORERPIDLSIZE, reinterpret_cast<WPARAM>(&size), 0) == 1 && size > 0 &&
        size < 0x10000) {
      LPITEMIDLIST list = AllocPidl(size);
      if (list &&
          vcl::SendMessageW(Handle(), DM_CONFIGURE_EXPLORERPIDL, reinterpret_cast<WPARAM>(list), ConfigureRead(size)) == 1 &&
          GetPidlSizeWithin(list, static_cast<UINT>(size)) != 0 && !PidlToPath(list).isEmpty())
        selected = feMpegFolder->SetCurrentPIDL(list);
      FreePidl(list);
    }
  }
  feMpegFolder->XCDLocation = true;
  WriteTraceLine(QStringLiteral("TfmMain::feMpegFolderLoadExplorer completed."));
}

bool TfmMain::DragOver(QObject *source, const QPoint &local) {
  if (!dynamic_cast<TMpegImage *>(source)) return false;
  QTreeWidgetItem *node = feMpegFolder->itemAt(feMpegFolder->viewport()->mapFrom(feMpegFolder, local));
  return node && !TFolderExplorer::GetFolderPath(node).isEmpty();
}

void TfmMain::DragDrop(QObject *source, const QPoint &local) {
  auto *image = dynamic_cast<TMpegImage *>(source);
  if (!image || image->FileName().isEmpty()) return;
  QTreeWidgetItem *node = feMpegFolder->itemAt(feMpegFolder->viewport()->mapFrom(feMpegFolder, local));
  const QString folder = TFolderExplorer::GetFolderPath(node);
  if (folder.isEmpty()) return;
  const QString target = IncludePathBackslash(folder) + QFileInfo(image->FileName()).fileName();
  const std::u16string to = target.toStdU16String(), from = image->FileName().toStdU16String();
  if (ShellCopyFile(reinterpret_cast<LPCWSTR>(to.c_str()), reinterpret_cast<LPCWSTR>(from.c_str())))
    vcl::PostWindowMessage(Handle(), DM_FILECREATED, 0, 0);
}

bool TfmMain::ApplicationKey(QWidget *target, QKeyEvent *event) {
  if (event->type() != QEvent::KeyPress) return false;
  // Alt+Enter: full screen of the active form. A window of the program that
  // is no form or dialog, or none, leaves the form active last in charge
  // (the full-screen video window belongs to a player of that form).
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && (event->modifiers() & Qt::AltModifier)) {
    QWidget *active = QApplication::activeWindow();
    if (!qobject_cast<QDialog *>(active))
      active = m_lastActiveForm && m_lastActiveForm->isVisible() ? m_lastActiveForm.data() : nullptr;
    if (!active) return false;
    vcl::SendMessageW(vcl::HandleOf(active), DM_TOGGLEFULLSCREEN, 0, 0);
    return true;
  }
  // Tab and the arrows on a thumbnail move the selection along the strip.
  auto *image = dynamic_cast<TMpegImage *>(target);
  if (image && image->parentWidget() == TMpegVideoBar1 && !(event->modifiers() & Qt::AltModifier)) {
    const int key = event->key();
    if ((key == Qt::Key_Tab && !(event->modifiers() & Qt::ControlModifier)) || key == Qt::Key_Left ||
        key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down)
      return TMpegVideoBar1->DialogKey(key, event->modifiers());
  }
  return false;
}

bool TfmMain::ApplicationWheel(QWidget *target, QWheelEvent *event) {
  // The wheel goes to the control under the pointer, not the focused one.
  // What that control passes on itself while it handles the wheel (a scroll
  // area to its scroll bar) goes where it is sent, not back to the control.
  if (m_forwardingWheel) return false;
  QWidget *under = QApplication::widgetAt(event->globalPosition().toPoint());
  if (!under || under == target || under->window() != this) return false;
  if (target && target->isAncestorOf(under)) return false;
  QWheelEvent forwarded(under->mapFromGlobal(event->globalPosition()), event->globalPosition(), event->pixelDelta(),
                        event->angleDelta(), event->buttons(), event->modifiers(), event->phase(), event->inverted());
  const QScopedValueRollback<bool> forwarding(m_forwardingWheel, true);
  QApplication::sendEvent(under, &forwarded);
  return true;
}

void TfmMain::ShowAbout() {
  TAboutWindow about(this);
  about.ShowModal();
}

void TfmMain::closeEvent(QCloseEvent *event) {
  vcl::TForm::closeEvent(event);
  if (event->isAccepted()) {
    m_storePlacement = false;
    TMpegVideoBar1->StopThread();
    CleanupTempFiles();
  }
}
