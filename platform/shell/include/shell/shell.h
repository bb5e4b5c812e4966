// The shell over the file system: a namespace of folders addressed by item
// identifier lists, display names, renaming, file operations with the
// freedesktop trash, change notification and volume arrival and removal.
//
// The namespace:
//   Desktop (the empty list)
//     Computer                         (CSIDL_DRIVES)
//       Home                           the home folder
//       File System                    "/"
//       <volume>                       every mounted volume (removable
//                                      media, discs, other disks)
//         <folder> / <file> ...        file-system items below them
// A path belongs to the location with the longest matching prefix (a volume
// mounted below the home folder is reached through the volume).
//
// Item identifier lists keep the platform's layout (a 16-bit size including
// itself, then the item's bytes; a zero size ends the list) so that the
// item-list helpers and stored lists keep working. An item's bytes are a
// kind byte followed by UTF-8: 'C' Computer (no name), 'L' a location (its
// absolute path), 'F' a file-system item (its name in the parent folder).
// Lists are COM task memory (CoTaskMemAlloc / CoTaskMemFree, which is what
// the shell allocator hands out here).
//
// Threading: the folders and file operations may be used from any thread;
// change notifications are delivered as posted window messages (vcl) and
// registered from the user-interface thread.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "com/com.h"
#include "win32/win32.h"

#pragma pack(push, 1)
struct SHITEMID {
  USHORT cb;
  BYTE abID[1];
};
struct ITEMIDLIST {
  SHITEMID mkid;
};
#pragma pack(pop)
typedef ITEMIDLIST *LPITEMIDLIST;
typedef const ITEMIDLIST *LPCITEMIDLIST;

// Special folders.
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PERSONAL 0x0005
#define CSIDL_DRIVES 0x0011
#define CSIDL_PROFILE 0x0028

// Attributes (GetAttributesOf).
#define SFGAO_CANCOPY 0x00000001u
#define SFGAO_CANMOVE 0x00000002u
#define SFGAO_CANRENAME 0x00000010u
#define SFGAO_CANDELETE 0x00000020u
#define SFGAO_LINK 0x00010000u
#define SFGAO_READONLY 0x00040000u
#define SFGAO_HIDDEN 0x00080000u
#define SFGAO_REMOVABLE 0x02000000u
#define SFGAO_COMPRESSED 0x04000000u
#define SFGAO_FILESYSANCESTOR 0x10000000u
#define SFGAO_FOLDER 0x20000000u
#define SFGAO_FILESYSTEM 0x40000000u
#define SFGAO_HASSUBFOLDER 0x80000000u

// Enumeration (EnumObjects).
#define SHCONTF_FOLDERS 0x0020u
#define SHCONTF_NONFOLDERS 0x0040u
#define SHCONTF_INCLUDEHIDDEN 0x0080u
#define SHCONTF_INIT_ON_FIRST_NEXT 0x0100u

// Display names.
#define SHGDN_NORMAL 0x0000u
#define SHGDN_INFOLDER 0x0001u
#define SHGDN_FOREDITING 0x1000u
#define SHGDN_FORADDRESSBAR 0x4000u
#define SHGDN_FORPARSING 0x8000u

#define STRRET_WSTR 0x0000u
#define STRRET_OFFSET 0x0001u
#define STRRET_CSTR 0x0002u
struct STRRET {
  UINT uType;
  union {
    LPWSTR pOleStr;  // task memory
    UINT uOffset;
    char cStr[260];
  };
};

DEFINE_GUID(IID_IEnumIDList, 0x000214F2, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IEnumIDList : public IUnknown {
  STDMETHOD(Next)(ULONG count, LPITEMIDLIST *items, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumIDList **ppEnum) PURE;
};

// A folder of the namespace. Relative lists name items of this folder (one
// item; CompareIDs, GetAttributesOf and GetDisplayNameOf also take deeper
// relative lists where noted). window arguments are ignored.
DEFINE_GUID(IID_IShellFolder, 0x000214E6, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IShellFolder : public IUnknown {
  // displayName: an absolute path (from the desktop) or a name in this
  // folder. *list: a new list relative to this folder. HRESULT_FROM_WIN32
  // (ERROR_FILE_NOT_FOUND) for paths that do not exist.
  STDMETHOD(ParseDisplayName)(HWND window, void *bindContext, LPWSTR displayName, ULONG *eaten, LPITEMIDLIST *list,
                              ULONG *attributes) PURE;
  // Folders and/or files (SHCONTF_); hidden items only with
  // SHCONTF_INCLUDEHIDDEN. Sorted by name. S_FALSE with a null enumerator
  // for an empty folder is not used: an empty enumerator is returned.
  STDMETHOD(EnumObjects)(HWND window, DWORD flags, IEnumIDList **ppEnum) PURE;
  // A relative list of any depth.
  STDMETHOD(BindToObject)(LPCITEMIDLIST list, void *bindContext, REFIID riid, void **ppv) PURE;
  STDMETHOD(BindToStorage)(LPCITEMIDLIST list, void *bindContext, REFIID riid, void **ppv) PURE;
  // HRESULT code: 0 equal, 1 a after b, 0xFFFF a before b (by name, folders
  // of a location in namespace order).
  STDMETHOD(CompareIDs)(LPARAM column, LPCITEMIDLIST a, LPCITEMIDLIST b) PURE;
  STDMETHOD(CreateViewObject)(HWND owner, REFIID riid, void **ppv) PURE;
  // *attributes in: the attributes asked; out: those that all items have.
  STDMETHOD(GetAttributesOf)(UINT count, LPCITEMIDLIST *items, ULONG *attributes) PURE;
  // Only IID_IShellFolder-less objects exist: E_NOINTERFACE for context
  // menus and links (see README).
  STDMETHOD(GetUIObjectOf)(HWND owner, UINT count, LPCITEMIDLIST *items, REFIID riid, UINT *reserved, void **ppv) PURE;
  // STRRET_WSTR always.
  STDMETHOD(GetDisplayNameOf)(LPCITEMIDLIST item, DWORD flags, STRRET *name) PURE;
  // Renames a file-system item; *newItem (optional) its new relative list.
  STDMETHOD(SetNameOf)(HWND owner, LPCITEMIDLIST item, LPCWSTR newName, DWORD flags, LPITEMIDLIST *newItem) PURE;
};

HRESULT SHGetDesktopFolder(IShellFolder **folder);
// CSIDL_DESKTOP, CSIDL_DRIVES, CSIDL_PERSONAL / CSIDL_PROFILE (home).
HRESULT SHGetSpecialFolderLocation(HWND owner, int csidl, LPITEMIDLIST *list);
// The file-system path of a full list; FALSE for items without one
// (Desktop, Computer). path holds MAX_PATH characters.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path);
// Strings (task memory) out of STRRET.
HRESULT StrRetToStrW(STRRET *name, LPCITEMIDLIST item, LPWSTR *text);

// ---- Item lists ------------------------------------------------------------------------------
UINT ILGetSize(LPCITEMIDLIST list);  // bytes with the terminator; 0 for null
LPITEMIDLIST ILClone(LPCITEMIDLIST list);
LPITEMIDLIST ILCombine(LPCITEMIDLIST first, LPCITEMIDLIST second);
LPITEMIDLIST ILFindLastID(LPCITEMIDLIST list);
LPITEMIDLIST ILGetNext(LPCITEMIDLIST item);  // null at the terminator
BOOL ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b);
void ILFree(LPITEMIDLIST list);

namespace shell {
// Our helpers beside the platform's names.
QString PathFromList(LPCITEMIDLIST list);       // empty when no file-system path
LPITEMIDLIST ListFromPath(const QString &path);  // null when it does not exist
}  // namespace shell

// ---- File operations -------------------------------------------------------------------------
#define FO_MOVE 0x0001u
#define FO_COPY 0x0002u
#define FO_DELETE 0x0003u
#define FO_RENAME 0x0004u
#define FOF_MULTIDESTFILES 0x0001u
#define FOF_SILENT 0x0004u
#define FOF_RENAMEONCOLLISION 0x0008u
#define FOF_NOCONFIRMATION 0x0010u
#define FOF_ALLOWUNDO 0x0040u
#define FOF_FILESONLY 0x0080u
#define FOF_NOERRORUI 0x0400u

struct SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  LPCWSTR pFrom;  // double-zero-terminated list
  LPCWSTR pTo;    // double-zero-terminated list (one target, or one per source with FOF_MULTIDESTFILES)
  WORD fFlags;
  BOOL fAnyOperationsAborted;
  void *hNameMappings;
  LPCWSTR lpszProgressTitle;
};
// Copies, moves, renames or deletes. FO_DELETE with FOF_ALLOWUNDO moves to
// the freedesktop trash (shell::MoveToTrash), else deletes (folders with
// their contents). Confirmations (unless
// FOF_NOCONFIRMATION) and error boxes (unless FOF_NOERRORUI) go through the
// prompt service; a refused confirmation sets fAnyOperationsAborted and
// answers 0. A delete acts only on the items its question was about (by
// device, inode and file handle): a name that holds another item after the answer (the
// item renamed or replaced meanwhile) is refused, ERROR_FILE_NOT_FOUND.
// FOF_RENAMEONCOLLISION makes a copy or move into an existing
// name pick "Copy of <name>", then "Copy (2) of <name>"... Returns 0 or a
// Win32 error code. A copy or move onto the source itself (the same device
// and inode, whatever the names; unless a copy renames on collision)
// answers DE_SAMEFILE, a folder into its own sub-folder DE_DESTSUBTREE;
// nothing is touched then. The new item is made under a temporary name
// beside the target and takes its name only when complete, so a replaced
// target stays as it was when the copy fails.
int SHFileOperationW(SHFILEOPSTRUCTW *operation);
#define DE_SAMEFILE 0x71
#define DE_DESTSUBTREE 0x76

namespace shell {
// Moves a file or folder to the freedesktop trash: the home trash of the
// XDG data folder (made, with the trash's own folders, when missing) or the
// trash of the volume that holds it. Never anywhere else: when no trash can
// take it, the item stays where it was and the answer is false (error, when
// given, says why; should the platform's move have put it somewhere that is
// no trash and another item have taken its name meanwhile, it stays there
// and error names that place). inTrash (optional) receives its path in the
// trash.
bool MoveToTrash(const QString &path, QString *error = nullptr, QString *inTrash = nullptr);
// Could MoveToTrash take this existing item now: the home trash (made when
// missing) is on its device, or its volume has or can make a trash of its
// own? A save asks before it writes; the move itself still decides.
bool CanMoveToTrash(const QString &path);
// Tests: replace the platform's move into the trash (QFile::moveToTrash:
// true with the item's new path, else false); null restores it.
void SetTrashMove(std::function<bool(const QString &path, QString *moved)> move);
}  // namespace shell

// ---- Change notification ---------------------------------------------------------------------
#define SHCNE_RENAMEITEM 0x00000001L
#define SHCNE_CREATE 0x00000002L
#define SHCNE_DELETE 0x00000004L
#define SHCNE_MKDIR 0x00000008L
#define SHCNE_RMDIR 0x00000010L
#define SHCNE_MEDIAINSERTED 0x00000020L
#define SHCNE_MEDIAREMOVED 0x00000040L
#define SHCNE_DRIVEREMOVED 0x00000080L
#define SHCNE_DRIVEADD 0x00000100L
#define SHCNE_UPDATEDIR 0x00001000L
#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNE_DRIVEADDGUI 0x00010000L
#define SHCNE_RENAMEFOLDER 0x00020000L
#define SHCNE_ALLEVENTS 0x7FFFFFFFL
#define SHCNRF_InterruptLevel 0x0001
#define SHCNRF_ShellLevel 0x0002
#define SHCNRF_NewDelivery 0x8000

struct SHChangeNotifyEntry {
  LPCITEMIDLIST pidl;
  BOOL fRecursive;
};
// Classic delivery: the message is posted with wParam pointing to two full
// lists (the item, and for renames its new list; else null) and lParam the
// SHCNE_ event. The lists live until the handler returns.
//
// A folder entry is watched (inotify); a recursive entry also
// watches every folder below it that has been enumerated through the shell
// since (the folders a tree has shown), and a recursive entry of Desktop or
// Computer also receives drive and media events (mounted volumes are
// polled every 2 s; optical discs are told apart by file-system type).
// Renames are recognised when one folder disappears and one appears in the
// same folder at the same moment. A file's content change (closed after
// writing, or being written, told every 2 s at most) is SHCNE_UPDATEITEM.
// Returns the registration id, 0 on failure.
ULONG SHChangeNotifyRegister(HWND window, int sources, LONG events, UINT message, int count,
                             const SHChangeNotifyEntry *entries);
BOOL SHChangeNotifyDeregister(ULONG id);

namespace shell {
// A mounted volume as the shell sees it.
struct TVolume {
  QString path;     // mount point
  QString name;     // display name
  QString fsType;   // e.g. "ext4", "iso9660", "udf"
  bool optical = false;
};
// The mounted volumes as last polled: asking the file systems again could
// hang on a dead mount. The first use asks on a worker thread and waits a
// second at most; a later answer arrives as drive events.
std::vector<TVolume> MountedVolumes();
// The volumes are the mounts of devices and discs in the mount table whose
// file system answers; no other mount is ever asked.
// Tests: replace the source of mounted volumes (null restores the system's;
// the next use lists afresh) and poll now; or poll as the 2 s timer does, on
// a worker thread, the events following when it has answered. A poll still
// out is let be; at the second poll that finds it out it hangs: the mount it
// waits for is left out and not asked again until that poll comes back, and
// one more poll goes (two threads out at most).
void SetVolumeSource(std::function<std::vector<TVolume>()> source);
void PollVolumesNow();
void PollVolumesInBackground();
// A line of the mount table.
struct TMountEntry {
  QString device;  // e.g. "/dev/sdb1", "server:/export"
  QString path;    // mount point
  QString fsType;
};
// Tests: replace the system's mount table (/proc/self/mounts) and the
// question whether a mounted volume answers (statvfs of its mount point);
// null restores the system's. The next use lists afresh.
void SetMountSource(std::function<std::vector<TMountEntry>()> table, std::function<bool(const QString &path)> answers);
// Where the notifier's notices go, each said once (folders no longer
// followed past the system's limit of watches, folders looked at every few
// seconds for want of an inotify instance): the program's trace log. Null
// (the default): Qt's warnings.
void SetNotifyLog(std::function<void(const QString &line)> log);
// Without an inotify instance the watched folders are looked at again
// every 3 s, each read on a worker thread. Tests: hook is called on the
// thread that reads a folder for a look, before it reads it, and with the
// path of each of its entries listed, after the entry's name was read and
// before the entry is asked about (null: none); LookAtFoldersNow looks as
// the timer does (nothing with inotify).
void SetFolderLookHook(std::function<void(const QString &folder)> hook);
void LookAtFoldersNow();
}  // namespace shell
