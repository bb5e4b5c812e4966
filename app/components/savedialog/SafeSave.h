// The shared save step: a writer writes under a temporary name in the target
// folder, and only a finished, successful write replaces the target. A
// writer that fails or is cancelled leaves the old file exactly as it was.
//
//   TSafeSave save(target);
//   if (!save.Begin()) ...                 // save.Error()
//   write to save.TempPath() ...
//   ok ? save.Commit() : save.Abandon();    // destruction abandons too
//
// A file that replaces another keeps its permission bits (not set-id or
// sticky bits) and, where the user may, its group (vcl/files.h): the
// temporary file is made open to no one the old file kept out, and Commit
// gives it exactly those, however its writer made it. Commit flushes a file that
// replaces another to the disk first (a failed flush refuses the commit),
// moves a replaced file to the trash (when asked, the default) once the new
// file is complete, then renames the new file over the target; when no trash
// can take the old file, the commit is refused and it stays.
// A graph that writes the file commits after it has stopped (its file
// writer has closed the file).
#pragma once

#include <QString>
#include <functional>

class TSafeSave {
 public:
  explicit TSafeSave(QString target, bool trashReplaced = true);
  ~TSafeSave();
  TSafeSave(const TSafeSave &) = delete;
  TSafeSave &operator=(const TSafeSave &) = delete;

  // Makes a new, empty temporary file beside the target (unique name; for an
  // existing target, with its permission bits and the owner's read and write).
  bool Begin();
  const QString &Target() const { return m_target; }
  const QString &TempPath() const { return m_temp; }
  // Puts the written file in the target's place; false (and the temporary
  // file removed, the target untouched) when that cannot be done. cancelled
  // (optional) is asked once more right before the target is replaced (after
  // the flush, which may take long): true there abandons the save, with no
  // error.
  bool Commit(const std::function<bool()> &cancelled = {});
  // Removes the temporary file; the target is untouched.
  void Abandon();
  const QString &Error() const { return m_error; }

 private:
  QString m_target, m_temp, m_error;
  bool m_trashReplaced;
};

// The flush Commit uses (fsync; tests count or fail it).
extern int (*g_safeSaveFlush)(int fd);

// Runs writer(temporary path); commits when it answers true, abandons
// otherwise. error (optional) receives the reason of a failed step.
bool SaveThroughTemporary(const QString &target, const std::function<bool(const QString &tempPath)> &writer,
                          QString *error = nullptr, bool trashReplaced = true);

// true when two paths name the same file (an existing file by identity,
// else by their cleaned absolute paths).
bool SameFile(const QString &a, const QString &b);
