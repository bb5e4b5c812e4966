// TMpegVideoBar: the thumbnail strip along the top of the main window. It
// lists the media files of the selected folder as thumbnails (TMpegImage),
// sorted by name, filled by a worker thread (TDecodeImageThread) that opens
// and decodes one file after another while the user keeps working; every
// step that touches a widget runs on the user-interface thread through a
// synchronised call. It follows the folder through shell change
// notifications and offers View, Rename and Delete on each thumbnail. A
// shown file whose content changed (one being written) is decoded again by
// a second worker (TUpdateImageThread), and its thumbnail takes the new
// picture in its place.
#pragma once

#include <QDateTime>
#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "Imagebarframe.h"
#include "Movieimage.h"
#include "shell/shell.h"

struct TFileInfo {
  QString path;
  QDateTime age;
};

class TMpegVideoBar;

class TDecodeImageThread : public vcl::TThread {
 public:
  TDecodeImageThread(TMpegVideoBar *bar, std::vector<TFileInfo> *records);
  ~TDecodeImageThread() override;

  // The strip dropped or renamed a record while the worker runs (user-interface
  // thread): the worker's place in the list and the file it decodes follow.
  void RecordErased(size_t at);
  void RecordRenamed(const QString &from, const QString &to);

 protected:
  void Execute() override;

 private:
  TMpegVideoBar *m_bar;
  std::vector<TFileInfo> *m_records;
  TMpegImage *m_image = nullptr;
  // Read and written on the user-interface thread only (synchronised steps
  // and the calls above): the record in hand and the path it has now (empty
  // once its record went).
  size_t m_index = 0;
  QString m_current;
};

// Decodes again, one after another, the shown files whose content changed,
// while the user keeps working: a file being written is not decoded on the
// user-interface thread at each of its updates. It waits for work while
// there is none. The thumbnail it decodes into is made, and its picture
// handed to the shown thumbnail, through synchronised calls.
class TUpdateImageThread : public vcl::TThread {
 public:
  explicit TUpdateImageThread(TMpegVideoBar *bar);
  ~TUpdateImageThread() override;

  // A shown file to decode again (user-interface thread): taken once,
  // however often it is asked for before the worker takes it.
  void Add(const QString &path);
  // Drops the files still waiting (the strip shows another folder).
  void Clear();
  // Asks the worker to end and wakes it; does not wait.
  void Stop();

 protected:
  void Execute() override;

 private:
  TMpegVideoBar *m_bar;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<QString> m_waiting;
};

class TMpegVideoBar : public TImageBarFrame {
 public:
  explicit TMpegVideoBar(QWidget *parent = nullptr);
  ~TMpegVideoBar() override;

  // The media files of a folder: the masks in order, regular non-hidden
  // files, ".mp4" left out, each path once, sorted case-insensitively.
  static int FindMediaFiles(const QString &folder, QStringList &list);

  const QString &CurrentFolder() const { return m_folder; }
  // DM_SETMPEGDIR: an empty or missing folder is ignored.
  void SetFolder(const QString &folder);
  void FillMpegFileList();
  void RefreshFolder();
  // The current folder was renamed: the strip and its records take the new
  // path, nothing is decoded again (a fill in progress starts again).
  void RenameFolder(const QString &newFolder);
  void AddMediaFile(const QString &path);
  // A shown file whose content changed: decoded again off the
  // user-interface thread; its thumbnail then takes the new picture in its
  // place (selection, focus and the strip's scroll stay). False when it is
  // not shown.
  bool UpdateShownFile(const QString &path);
  bool DeleteMediaFile(QString path);
  void ShowFileProperty(const QString &path);
  // Number of thumbnails with a file.
  int ImageCount() const;
  TMpegImage *Image(int index) const;
  TMpegImage *FindImage(const QString &path) const;
  bool Filling() const { return m_thread && !m_thread->Finished(); }
  void StopThread();
  void PostCount();
  const std::vector<TFileInfo> &Records() const { return m_records; }
  QMenu *Menu() const { return m_menu; }
  // After each fill of the worker (user-interface thread).
  std::function<void()> OnFillComplete;
  // On the worker thread, before it decodes a file (set while no fill runs).
  std::function<void(const QString &path)> OnDecoding;
  // As a shown file's decode again starts, on the thread that decodes it
  // (the thumbnail made for the decode takes it on the user-interface
  // thread).
  std::function<void(const QString &path)> OnDecodingUpdate;
  // Handles CM_DIALOGKEY's keys (Tab, arrows) for a focused thumbnail; true
  // when handled.
  bool DialogKey(int key, Qt::KeyboardModifiers modifiers);

  // The strip's overrides.
  void ArrangeBarControls(int direction) override;
  void AddBarControl(QWidget *control) override;
  bool DeleteBarControl(int index) override;
  // Thumbnails go after the event in hand: one may be deleting itself.
  void FreeBarControl(QWidget *control) override;
  QWidget *CreateBarControl() override;
  bool IsBarControlObsolete(int index) override;
  void EnsureOneControl();
  static bool KindTest(TMpegImage *image);

  // The window that gets DM_ISFILEINUSE, DM_SHOWFILEPROPERTY and the count
  // (the main window); the strip's own top-level window when null.
  HWND HubWindow() const;
  void SetHubWindow(HWND hub) { m_hub = hub; }
  ULONG NotifyId() const { return m_notify; }
  void Register();

 protected:
  QString ControlCaption(QWidget *control) const override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  bool HandleMessage(vcl::TMessage &message);
  void DoShellNotify(const LPCITEMIDLIST *lists, LONG event);

 private:
  friend class TDecodeImageThread;
  friend class TUpdateImageThread;
  // The update worker's picture of a shown file (user-interface thread):
  // taken in place; a file that does not decode for now keeps its thumbnail.
  void ApplyUpdate(const QString &path, TMpegImage *fresh, const QDateTime &age);
  bool ThumbKey(TMovieImage *image, QKeyEvent *event);
  void DeleteFromMenu(TMpegImage *image);
  bool InCurrentFolder(const QString &path) const;
  void FillOnce();
  // Drops the records of a path (the worker keeps its place) and renames
  // them.
  void EraseRecords(const QString &path);
  void RenameRecords(const QString &from, const QString &to);

  QString m_folder;
  std::vector<TFileInfo> m_records;
  std::unique_ptr<TDecodeImageThread> m_thread;
  std::unique_ptr<TUpdateImageThread> m_updater;  // made at the first update
  bool m_stopping = false, m_refilling = false, m_refillAgain = false;
  ULONG m_notify = 0;
  QString m_propertyPath;
  QMenu *m_menu;
  QAction *miProperty, *Rename1, *miDelete;
  HWND m_hub = nullptr;
  // A new file's thumbnail being scrolled into view, for which the strip
  // holds the focus until it shows.
  QPointer<TMpegImage> m_intoView;
};
