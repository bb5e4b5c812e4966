#include "Fmmpegvideobar.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QToolTip>
#include <algorithm>

#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "Shwrapper.h"
#include "com/com.h"
#include "vcl/prompt.h"

namespace {
const char *const kMasks[] = {"*.mp*", "*.m*v", "*.m*a", "*.dat", "*.vob", "*.ts", "*.pes", "*.ac3", "*.dts", "*.wav"};
constexpr LONG kStripEvents = 0x22017;
constexpr LONG kUpdateItem = 0x2000;
const QColor kDesktopColor(0x3A, 0x6E, 0xA5);

QString WithSlash(const QString &path) { return path.endsWith('/') ? path : path + '/'; }

// A destructor cannot pass on what a synchronised step throws: the wait goes
// on until the worker has ended.
void WaitUntilEnded(vcl::TThread &thread) {
  for (;;) {
    try {
      thread.WaitFor();
      return;
    } catch (...) {
    }
  }
}
}  // namespace

// ---- TDecodeImageThread -------------------------------------------------------------------

TDecodeImageThread::TDecodeImageThread(TMpegVideoBar *bar, std::vector<TFileInfo> *records)
    : m_bar(bar), m_records(records) {}

TDecodeImageThread::~TDecodeImageThread() {
  Terminate();
  WaitUntilEnded(*this);
}

void TDecodeImageThread::RecordErased(size_t at) {
  if (at < m_index) --m_index;
  else if (at == m_index) m_current.clear();
}

void TDecodeImageThread::RecordRenamed(const QString &from, const QString &to) {
  if (!m_current.isEmpty() && m_current == from) m_current = to;
}

void TDecodeImageThread::Execute() {
  CoInitialize(nullptr);
  size_t count = 0;
  Synchronize([&] {
    count = m_records->size();
    m_index = 0;
  });
  WriteTraceLine(QStringLiteral("TDecodeImageThread::Execute start pFileInfoList->Count=%1").arg(count));
  for (;;) {
    QString path;
    bool more = false;
    Synchronize([&] {
      // A file added on its own meanwhile (AddMediaFile) is shown already.
      while (m_index < m_records->size() && m_bar->FindImage((*m_records)[m_index].path)) ++m_index;
      more = m_index < m_records->size();
      if (more) path = m_current = (*m_records)[m_index].path;
    });
    if (Terminated() || !more) break;
    WriteTraceLine(QString());
    if (!m_image) {
      Synchronize([&] {
        WriteTraceLine(QStringLiteral("TDecodeImageThread::NewImage start"));
        m_image = static_cast<TMpegImage *>(m_bar->CreateBarControl());
        WriteTraceLine(QStringLiteral("TDecodeImageThread::NewImage pMpegImage created"));
        WriteTraceLine(QStringLiteral("TDecodeImageThread::NewImage end"));
      });
      if (!m_image) break;
    }
    Synchronize([&] { m_image->SetFileName(path); });
    WriteTraceLine(QStringLiteral("TDecodeImageThread::Execute DecodeImage:") + path);
    if (m_bar->OnDecoding) m_bar->OnDecoding(path);
    m_image->Decode();
    WriteTraceLine(QStringLiteral("TDecodeImageThread::Execute DecodeImage OK"));
    if (TMpegVideoBar::KindTest(m_image)) {
      Synchronize([&] {
        // While it was decoded the file may have gone (its record with it),
        // been shown on its own (updated, as a copy in progress is), or been
        // renamed: the strip holds each file once, under its current path.
        if (m_current.isEmpty() || m_bar->FindImage(m_current)) {
          delete m_image;
        } else {
          WriteTraceLine(QStringLiteral("TDecodeImageThread::AddControlList start"));
          m_image->ApplyDecoded();
          if (m_current != path) m_image->UpdateFileName(m_current);
          m_bar->AddBarControl(m_image);
          ++m_index;
          WriteTraceLine(QStringLiteral("TDecodeImageThread::AddControlList end"));
        }
      });
      m_image = nullptr;
    } else {
      Synchronize([&] {
        WriteTraceLine(QStringLiteral("TDecodeImageThread::Execute pFileInfoList->Delete %1").arg(m_index));
        // A file the strip has shown on its own meanwhile (decoded when it
        // could still be read) keeps its record: it is known, not new.
        if (!m_current.isEmpty() && m_index < m_records->size() && !m_bar->FindImage(m_current))
          m_records->erase(m_records->begin() + static_cast<long>(m_index));
      });
      WriteTraceLine(QStringLiteral("TDecodeImageThread::Execute pFileInfoList->Delete complete"));
    }
  }
  WriteTraceLine(QStringLiteral("TDecodeImageThread::Execute Decode complete threadid=%1")
                     .arg(static_cast<qulonglong>(gettid()), 4, 16, QChar('0')));
  if (m_image) {
    Synchronize([&] {
      WriteTraceLine(QStringLiteral("TDecodeImageThread::DeleteImage start"));
      delete m_image;
      WriteTraceLine(QStringLiteral("TDecodeImageThread::DeleteImage end"));
    });
    m_image = nullptr;
  }
  Synchronize([&] {
    WriteTraceLine(QStringLiteral("TDecodeImageThread::MoveControlList start"));
    m_bar->ScrollBarControls(0);
    m_bar->PostCount();
    WriteTraceLine(QStringLiteral("TDecodeImageThread::MoveControlList end"));
    if (m_bar->OnFillComplete && !Terminated()) m_bar->OnFillComplete();
  });
  CoUninitialize();
}

// ---- TUpdateImageThread -------------------------------------------------------------------

TUpdateImageThread::TUpdateImageThread(TMpegVideoBar *bar) : m_bar(bar) {}

TUpdateImageThread::~TUpdateImageThread() {
  Stop();
  WaitUntilEnded(*this);
}

void TUpdateImageThread::Add(const QString &path) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (std::find(m_waiting.begin(), m_waiting.end(), path) != m_waiting.end()) return;
    m_waiting.push_back(path);
  }
  m_wake.notify_all();
}

void TUpdateImageThread::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_waiting.clear();
}

void TUpdateImageThread::Stop() {
  Terminate();
  // Under the lock: the worker either sees the request or is waiting already.
  { std::lock_guard<std::mutex> lock(m_lock); }
  m_wake.notify_all();
}

void TUpdateImageThread::Execute() {
  CoInitialize(nullptr);
  for (;;) {
    QString path;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_wake.wait(lock, [&] { return Terminated() || !m_waiting.empty(); });
      if (Terminated()) break;
      path = m_waiting.front();
      m_waiting.pop_front();
    }
    TMpegImage *image = nullptr;
    Synchronize([&] {
      // Gone, renamed or in another folder meanwhile: nothing to decode. A
      // strip on its way out (whose wait for its workers runs this) makes
      // nothing more.
      if (Terminated() || !m_bar->FindImage(path)) return;
      image = static_cast<TMpegImage *>(m_bar->CreateBarControl());
      if (!image) return;
      image->SetFileName(path);
      image->OnDecode = m_bar->OnDecodingUpdate;
    });
    if (!image) continue;
    // The time of what is decoded: a later write is a later update.
    const QDateTime age = QFileInfo(path).lastModified();
    WriteTraceLine(QStringLiteral("TUpdateImageThread::Execute DecodeImage:") + path);
    image->Decode();
    Synchronize([&] {
      if (Terminated())
        delete image;
      else
        m_bar->ApplyUpdate(path, image, age);
    });
  }
  CoUninitialize();
}

// ---- TMpegVideoBar ------------------------------------------------------------------------

TMpegVideoBar::TMpegVideoBar(QWidget *parent) : TImageBarFrame(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kDesktopColor);
  setPalette(pal);
  m_menu = new QMenu(this);
  auto target = [this]() -> TMpegImage * {
    return dynamic_cast<TMpegImage *>(m_menu->property("orvexTarget").value<QObject *>());
  };
  miProperty = m_menu->addAction(QStringLiteral("View"), this, [this, target] {
    if (TMpegImage *image = target(); image && !image->FileName().isEmpty()) ShowFileProperty(image->FileName());
  });
  m_menu->addSeparator();
  Rename1 = m_menu->addAction(QStringLiteral("Rename"), this, [target] {
    if (TMpegImage *image = target()) image->BeginRename();
  });
  miDelete = m_menu->addAction(QStringLiteral("Delete"), this, [this, target] {
    if (TMpegImage *image = target()) DeleteFromMenu(image);
  });
  vcl::HandleFromHwnd(vcl::HandleOf(this))->SetHandler([this](vcl::TMessage &m) { return HandleMessage(m); });
  EnsureOneControl();
}

TMpegVideoBar::~TMpegVideoBar() {
  if (m_thread) m_thread->Terminate();
  if (m_updater) m_updater->Stop();
  m_thread.reset();  // waits for the worker, also through a step that throws
  m_updater.reset();
  DeregisterShellChangeNotify(m_notify);
  m_notify = 0;
  while (ControlCount() > 0) DeleteBarControl(ControlCount() - 1);
}

HWND TMpegVideoBar::HubWindow() const { return m_hub ? m_hub : vcl::HandleOf(window()); }

int TMpegVideoBar::FindMediaFiles(const QString &folder, QStringList &list) {
  WriteTraceLine(QStringLiteral("Search at ") + WithSlash(folder));
  list.clear();
  // One listing of the folder, each entry tried against the masks, made into
  // patterns once (listing once per mask costs the user-interface thread ten
  // directory reads).
  static const std::vector<QRegularExpression> masks = [] {
    std::vector<QRegularExpression> m;
    for (const char *mask : kMasks)
      m.emplace_back(QRegularExpression::wildcardToRegularExpression(QString::fromLatin1(mask)),
                     QRegularExpression::CaseInsensitiveOption);
    return m;
  }();
  // Regular, non-hidden files (hidden: a leading dot); masks ignore case.
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
  for (const QFileInfo &entry : entries) {
    if (entry.fileName().startsWith('.') || !entry.isFile()) continue;
    const QString name = entry.fileName();
    if (std::none_of(masks.begin(), masks.end(), [&](const QRegularExpression &m) { return m.match(name).hasMatch(); }))
      continue;
    if (entry.suffix().compare(QStringLiteral("mp4"), Qt::CaseInsensitive) == 0) continue;
    list << entry.absoluteFilePath();
  }
  std::sort(list.begin(), list.end(),
            [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  WriteTraceLine(QStringLiteral("Search completed: %1").arg(list.size()));
  return static_cast<int>(list.size());
}

bool TMpegVideoBar::KindTest(TMpegImage *image) {
  return image && (image->KindFlags() & (kKindVideo | kKindMpegAudio | kKindAc3 | kKindLpcm | kKindDts)) != 0;
}

QString TMpegVideoBar::ControlCaption(QWidget *control) const {
  auto *image = dynamic_cast<TMovieImage *>(control);
  return image ? image->Caption() : QString();
}

int TMpegVideoBar::ImageCount() const {
  int n = 0;
  for (QWidget *c : m_controls)
    if (auto *image = dynamic_cast<TMpegImage *>(c); image && !image->FileName().isEmpty()) ++n;
  return n;
}

TMpegImage *TMpegVideoBar::Image(int index) const {
  return index >= 0 && index < ControlCount() ? dynamic_cast<TMpegImage *>(Control(index)) : nullptr;
}

TMpegImage *TMpegVideoBar::FindImage(const QString &path) const {
  for (QWidget *c : m_controls)
    if (auto *image = dynamic_cast<TMpegImage *>(c); image && !image->FileName().isEmpty() && image->FileName() == path)
      return image;
  return nullptr;
}

void TMpegVideoBar::EnsureOneControl() {
  if (QWidget *control = CreateBarControl()) {
    AddBarControl(control);
    const int i = IndexOf(control);
    if (i >= 0) m_positions[static_cast<size_t>(i)] = -EndMargin;
    ScrollBarControls(0);
  }
  if (ControlCount() > 0) setFixedHeight(Control(0)->height());
}

QWidget *TMpegVideoBar::CreateBarControl() {
  if (!vcl::IsUiThread()) return nullptr;
  auto *image = new TMpegImage(this);
  image->AutoDrag = true;
  image->MouseMoveToParent = true;
  image->OnDblClick = [this](TMovieImage *im) {
    if (!im->FileName().isEmpty()) ShowFileProperty(im->FileName());
  };
  image->OnKeyDown = [this](TMovieImage *im, QKeyEvent *event) { return ThumbKey(im, event); };
  image->OnCanRename = [this](const QString &path) {
    const std::u16string wide = path.toStdU16String();
    return vcl::SendMessageW(HubWindow(), DM_ISFILEINUSE, reinterpret_cast<WPARAM>(wide.c_str()), 0) == 0;
  };
  image->OnRenamed = [this](const QString &from, const QString &to) { RenameRecords(from, to); };
  image->installEventFilter(this);  // hints
  image->SetFrameColor(kDesktopColor);
  image->SetFontColor(Qt::white);
  image->SetUseSystemFont(orvex::sftMenu);
  image->move(0, 0);
  return image;
}

void TMpegVideoBar::AddBarControl(QWidget *control) {
  auto *image = dynamic_cast<TMpegImage *>(control);
  int index = ControlCount();
  const QString name = image ? image->FileName() : QString();
  for (int i = 1; i < ControlCount(); ++i) {
    auto *other = dynamic_cast<TMpegImage *>(Control(i));
    if (!other || other->FileName().isEmpty() ||
        (!name.isEmpty() && other->FileName().compare(name, Qt::CaseInsensitive) > 0)) {
      index = i;
      break;
    }
  }
  InsertBarControl(control, index);
  if (image && !name.isEmpty()) {
    image->PopupMenu = m_menu;
    PostCount();
  }
}

bool TMpegVideoBar::DeleteBarControl(int index) {
  auto *image = Image(index);
  const QString path = image ? image->FileName() : QString();
  if (!TImageBarFrame::DeleteBarControl(index)) return false;
  if (!path.isEmpty()) EraseRecords(path);
  return true;
}

void TMpegVideoBar::EraseRecords(const QString &path) {
  for (size_t i = m_records.size(); i-- > 0;)
    if (m_records[i].path == path) {
      // The worker's place in the list moves with it.
      if (m_thread) m_thread->RecordErased(i);
      m_records.erase(m_records.begin() + static_cast<long>(i));
    }
}

void TMpegVideoBar::RenameRecords(const QString &from, const QString &to) {
  for (TFileInfo &r : m_records)
    if (r.path == from) r = {to, QFileInfo(to).lastModified()};
  if (m_thread) m_thread->RecordRenamed(from, to);
}

void TMpegVideoBar::FreeBarControl(QWidget *control) {
  control->hide();
  control->deleteLater();
}

bool TMpegVideoBar::IsBarControlObsolete(int index) {
  if (m_notify) return false;
  auto *image = Image(index);
  return image && !image->FileName().isEmpty() && !QFileInfo::exists(image->FileName());
}

void TMpegVideoBar::ArrangeBarControls(int direction) {
  QWidget *focused = nullptr;
  for (QWidget *c : m_controls)
    if (c->hasFocus()) focused = c;
  TImageBarFrame::ArrangeBarControls(direction);
  // The focus held for a new thumbnail goes to it once it shows; a user who
  // has put the focus elsewhere meanwhile keeps it there.
  if (m_intoView && window()->focusWidget() == this && m_intoView->isVisible())
    m_intoView->setFocus(Qt::OtherFocusReason);
  if (window()->focusWidget() != this) m_intoView = nullptr;
  if (focused && !focused->isVisible()) {
    const int i = IndexOf(focused);
    if (i > 0 && Control(i - 1)->isVisible())
      Control(i - 1)->setFocus();
    else if (i >= 0 && i + 1 < ControlCount() && Control(i + 1)->isVisible())
      Control(i + 1)->setFocus();
  }
}

void TMpegVideoBar::PostCount() {
  vcl::PostWindowMessage(HubWindow(), DM_IMAGECOUNTNOTIFY, reinterpret_cast<WPARAM>(vcl::HandleOf(this)), ImageCount());
}

void TMpegVideoBar::StopThread() {
  if (!m_thread) return;
  m_thread->Terminate();
  // The wait runs the worker's synchronised steps; one of them may lead
  // here again (a folder change): the thread goes only once, by the
  // outermost caller.
  if (m_stopping) return;
  {
    const QScopedValueRollback<bool> stopping(m_stopping, true);
    m_thread->WaitFor();
  }
  m_thread.reset();
}

void TMpegVideoBar::Register() {
  DeregisterShellChangeNotify(m_notify);
  m_notify = 0;
  if (m_folder.isEmpty()) return;
  LPITEMIDLIST list = PathToPidl(m_folder);
  if (!list) return;
  // Folders are watched one by one here, not the whole computer: the folder
  // for its files, and its parent for a rename of the folder itself.
  const QString parent = QFileInfo(QDir::cleanPath(m_folder)).path();
  LPITEMIDLIST parentList = parent != QDir::cleanPath(m_folder) ? PathToPidl(parent) : nullptr;
  SHChangeNotifyEntry entries[2] = {{list, FALSE}, {parentList, FALSE}};
  m_notify = RegisterShellChangeNotify(vcl::HandleOf(this), SHCNRF_ShellLevel, kStripEvents, DM_SHELLNOTIFY,
                                       parentList ? 2 : 1, entries);
  FreePidl(list);
  if (parentList) FreePidl(parentList);
}

void TMpegVideoBar::SetFolder(const QString &folder) {
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
  const QString path = WithSlash(folder);
  if (path.compare(m_folder, Qt::CaseInsensitive) == 0) return;
  m_folder = path;
  FillMpegFileList();
  Register();
}

void TMpegVideoBar::FillMpegFileList() {
  // Asked again while a fill is being set up (from the wait for the old
  // worker): the running call starts over with the folder then current.
  if (m_refilling) {
    m_refillAgain = true;
    return;
  }
  const QScopedValueRollback<bool> refilling(m_refilling, true);
  do {
    m_refillAgain = false;
    FillOnce();
  } while (m_refillAgain);
}

void TMpegVideoBar::FillOnce() {
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  const auto restore = qScopeGuard([] { QGuiApplication::restoreOverrideCursor(); });
  StopThread();
  // Updates of the files shown so far are of no use any more.
  if (m_updater) m_updater->Clear();
  for (int i = ControlCount() - 1; i >= 0; --i)
    if (!ControlCaption(Control(i)).isEmpty()) DeleteBarControl(i);
  m_records.clear();
  if (ControlCount() > 0) ScrollBarControls(-EndMargin - Position(0));
  PostCount();
  if (!m_folder.isEmpty()) {
    QStringList files;
    FindMediaFiles(m_folder, files);
    for (const QString &f : files) m_records.push_back({f, QFileInfo(f).lastModified()});
    WriteTraceLine(QStringLiteral("TMpegVideoBar::FillMpegFileList new TDecodeImageThread"));
    m_thread = std::make_unique<TDecodeImageThread>(this, &m_records);
    WriteTraceLine(QStringLiteral("TMpegVideoBar::FillMpegFileList m_pThread->Resume"));
    m_thread->Start();
  }
}

void TMpegVideoBar::RefreshFolder() {
  if (m_folder.isEmpty()) return;
  QStringList files;
  FindMediaFiles(m_folder, files);
  for (const QString &f : files) {
    const QDateTime age = QFileInfo(f).lastModified();
    bool known = false;
    for (const TFileInfo &r : m_records)
      if (r.path == f && r.age == age) known = true;
    // Files the running worker has yet to reach are its own.
    if (known) continue;
    // A file shown already is updated in its place, never added again (an
    // addition selects it and scrolls to it, away from the user's pick).
    // With notifications the shell tells its updates itself, at most every
    // 2 s, however often the folder is looked at for other files' sake.
    if (FindImage(f)) {
      if (!m_notify) UpdateShownFile(f);
      continue;
    }
    AddMediaFile(f);
  }
}

void TMpegVideoBar::RenameFolder(const QString &newFolder) {
  // The tree and the strip's own watch may both report one rename.
  if (m_folder.isEmpty() || WithSlash(newFolder) == m_folder) return;
  m_folder = WithSlash(newFolder);
  if (Filling()) {
    // Files the worker has yet to open are gone from their old paths: the
    // fill starts again in the folder under its new name.
    FillMpegFileList();
    Register();
    return;
  }
  for (int i = 1; i < ControlCount(); ++i)
    if (TMpegImage *image = Image(i); image && !image->Caption().isEmpty()) {
      // The file is the same: it keeps its state.
      const bool enabled = image->isEnabled();
      image->UpdateFileName(m_folder + QFileInfo(image->FileName()).fileName());
      image->setEnabled(enabled);
    }
  for (TFileInfo &r : m_records) r.path = m_folder + QFileInfo(r.path).fileName();
  Register();
  // A fill that ended just before: files it could no longer open come now.
  RefreshFolder();
}

bool TMpegVideoBar::InCurrentFolder(const QString &path) const {
  return WithSlash(QFileInfo(path).absolutePath()).compare(m_folder, Qt::CaseInsensitive) == 0;
}

void TMpegVideoBar::AddMediaFile(const QString &path) {
  if (!InCurrentFolder(path)) return;
  for (int i = ControlCount() - 1; i >= 1; --i)
    if (Image(i) && Image(i)->FileName() == path) DeleteBarControl(i);
  auto *image = static_cast<TMpegImage *>(CreateBarControl());
  if (!image) return;
  image->SetFileName(path);
  image->Decode();
  if (KindTest(image)) {
    // One record a file: an updated file's record takes its new time.
    const TFileInfo record{path, QFileInfo(path).lastModified()};
    auto known = std::find_if(m_records.begin(), m_records.end(), [&](const TFileInfo &r) { return r.path == path; });
    if (known != m_records.end()) *known = record;
    else m_records.push_back(record);
    // The strip's focus (Return, Delete) goes with the selection: a
    // thumbnail still out of sight takes it when the scroll shows it, and
    // the strip holds it meanwhile, so that no neighbour passed on the way
    // takes the selection. The window's focus counts while another program
    // is active too (the one that wrote the file).
    QWidget *focus = window()->focusWidget();
    const bool focusHere = focus && (focus == this || focus->parentWidget() == this);
    AddBarControl(image);
    image->SetSelected(true);
    m_intoView = nullptr;
    if (focusHere) {
      if (image->isVisible()) {
        image->setFocus(Qt::OtherFocusReason);
      } else {
        m_intoView = image;
        setFocus(Qt::OtherFocusReason);
      }
    }
    ScrollBarControlIntoView(IndexOf(image));
  } else {
    delete image;
  }
}

bool TMpegVideoBar::UpdateShownFile(const QString &path) {
  if (!FindImage(path)) return false;
  if (!m_updater) {
    m_updater = std::make_unique<TUpdateImageThread>(this);
    m_updater->Start();
  }
  m_updater->Add(path);
  return true;
}

void TMpegVideoBar::ApplyUpdate(const QString &path, TMpegImage *fresh, const QDateTime &age) {
  const std::unique_ptr<TMpegImage> decoded(fresh);
  TMpegImage *shown = FindImage(path);
  // Gone, renamed or in another folder meanwhile: what was decoded is of no use.
  if (!shown || !InCurrentFolder(path)) return;
  // Nothing to show for now (a file emptied while it is written anew): the
  // thumbnail stays in its place as it was, and what the file holds later is
  // decoded then; only a file that is gone goes.
  if (KindTest(fresh)) shown->TakeDecoded(*fresh);
  // One record a file: an updated file's record takes the time decoded.
  const TFileInfo record{path, age};
  auto known = std::find_if(m_records.begin(), m_records.end(), [&](const TFileInfo &r) { return r.path == path; });
  if (known != m_records.end()) *known = record;
  else m_records.push_back(record);
}

bool TMpegVideoBar::DeleteMediaFile(QString path) {
  const std::u16string wide = path.toStdU16String();
  if (vcl::SendMessageW(HubWindow(), DM_ISFILEINUSE, reinterpret_cast<WPARAM>(wide.c_str()), 0) != 0) {
    vcl::Prompts().MessageBox(window(), QStringLiteral("File:") + path + QStringLiteral(" is in used,can't delete it."),
                              QStringLiteral("Delete file"), 0x10 /* MB_ICONERROR */);
    return false;
  }
  if (!ShellDeleteFile(vcl::HandleOf(window()), reinterpret_cast<LPCWSTR>(wide.c_str()), true, true)) return false;
  if (QFileInfo::exists(path)) return false;
  // Without notifications the thumbnail goes when the strip is arranged;
  // with them, when the shell reports the deletion. Remove it now either way.
  for (int i = ControlCount() - 1; i >= 1; --i)
    if (Image(i) && Image(i)->FileName() == path) DeleteBarControl(i);
  EraseRecords(path);
  return true;
}

void TMpegVideoBar::DeleteFromMenu(TMpegImage *image) {
  if (image->FileName().isEmpty()) return;
  if (DeleteMediaFile(image->FileName())) {
    ScrollBarControls(0);
    PostCount();
  }
}

void TMpegVideoBar::ShowFileProperty(const QString &path) {
  m_propertyPath = path;
  PostPathMessage(HubWindow(), DM_SHOWFILEPROPERTY, path.toStdU16String());
}

bool TMpegVideoBar::ThumbKey(TMovieImage *image, QKeyEvent *event) {
  switch (event->key()) {
    case Qt::Key_Delete:
      if (image->FileName().isEmpty()) return false;
      if (DeleteMediaFile(image->FileName())) {
        ScrollBarControls(0);
        PostCount();
      }
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!image->FileName().isEmpty()) ShowFileProperty(image->FileName());
      return true;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (event->key() == Qt::Key_Right && (event->modifiers() & Qt::AltModifier)) {
        ScrollBarBy(-image->width());
        return true;
      }
      return DialogKey(event->key(), event->modifiers());
    default:
      return false;
  }
}

bool TMpegVideoBar::DialogKey(int key, Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::AltModifier) return false;
  int focused = -1;
  for (int i = 0; i < ControlCount(); ++i)
    if (Control(i)->hasFocus()) focused = i;
  if (focused < 0) return false;
  int next;
  if (key == Qt::Key_Left || key == Qt::Key_Up)
    next = focused - 1;
  else if ((key == Qt::Key_Tab && !(modifiers & Qt::ControlModifier)) || key == Qt::Key_Right || key == Qt::Key_Down)
    next = focused + 1;
  else
    return false;
  if (TMpegImage *image = Image(next); image && !image->FileName().isEmpty()) {
    ScrollBarControlIntoView(next);
    // Finish the scroll at once so the control can take the focus.
    while (Timer()->Enabled()) TimerTick();
    if (image->isVisible()) image->setFocus(Qt::TabFocusReason);
  }
  return true;
}

// A thumbnail's hint stands at its bottom-left corner.
bool TMpegVideoBar::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::ToolTip) {
    auto *image = dynamic_cast<TMpegImage *>(watched);
    if (image && image->isVisible() && !image->toolTip().isEmpty()) {
      QToolTip::showText(image->mapToGlobal(QPoint(0, image->height())), image->toolTip(), image);
      return true;
    }
  }
  return TImageBarFrame::eventFilter(watched, event);
}

void TMpegVideoBar::resizeEvent(QResizeEvent *event) {
  TImageBarFrame::resizeEvent(event);
  if (ControlCount() > 0) ScrollBarControls(0);
}

bool TMpegVideoBar::HandleMessage(vcl::TMessage &message) {
  switch (message.Msg) {
    case DM_SETMPEGDIR:
      if (message.WParam)
        SetFolder(QString::fromUtf16(reinterpret_cast<const char16_t *>(message.WParam)));
      return true;
    case DM_FILECREATED:
      if (!m_folder.isEmpty()) RefreshFolder();
      return true;
    case DM_SHELLNOTIFY:
      DoShellNotify(reinterpret_cast<const LPCITEMIDLIST *>(message.WParam), static_cast<LONG>(message.LParam));
      return true;
    default:
      return false;
  }
}

void TMpegVideoBar::DoShellNotify(const LPCITEMIDLIST *lists, LONG event) {
  if (!lists || !lists[0]) return;
  const QString path = PidlToPath(lists[0]);
  if (path.isEmpty()) return;
  switch (event) {
    case SHCNE_RENAMEITEM:
      if (InCurrentFolder(path) && lists[1]) {
        const QString renamed = PidlToPath(lists[1]);
        if (TMpegImage *image = FindImage(path)) {
          const bool enabled = image->isEnabled();
          image->UpdateFileName(renamed);
          image->setEnabled(enabled);
        }
        // A file not shown yet (the worker may be decoding it) follows too.
        if (!renamed.isEmpty()) RenameRecords(path, renamed);
      }
      break;
    case SHCNE_CREATE:
      if (InCurrentFolder(path)) RefreshFolder();
      break;
    case SHCNE_DELETE:
      if (InCurrentFolder(path) && !QFileInfo::exists(path)) {
        for (int i = ControlCount() - 1; i >= 1; --i)
          if (Image(i) && Image(i)->FileName() == path) DeleteBarControl(i);
        // A file the worker has yet to reach is not known any more either: the
        // same file back (restored from the trash) is new again.
        EraseRecords(path);
        ScrollBarControls(0);
        PostCount();
      }
      break;
    case kUpdateItem:
      // A shown file follows in its place; one not shown may be new now.
      if (InCurrentFolder(path) && !UpdateShownFile(path)) RefreshFolder();
      break;
    case SHCNE_RENAMEFOLDER:
      if (WithSlash(path).compare(m_folder, Qt::CaseInsensitive) == 0 && lists[1]) {
        const QString renamed = PidlToPath(lists[1]);
        if (!renamed.isEmpty()) RenameFolder(renamed);
      }
      break;
    default:
      break;
  }
}
