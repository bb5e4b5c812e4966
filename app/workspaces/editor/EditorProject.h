// The project file of the real-time editor: an edit script in the program's
// private temporary folder (ProgramTempFolder), named by MakeTempFileName and
// made in one exclusive create, owner-only.
#pragma once

#include <QString>
#include <QStringList>

// Creates a new, unique, empty edit script ("edt*.kvt", header only) in the
// private temporary folder; its path, or empty with *error set.
QString CreateProjectScript(QString *error = nullptr);

// Makes sure the project's script exists before a segment is appended: when
// it was deleted (the last segment undone) it is created again exclusively,
// under a new unique name when its old one has been taken meanwhile. false
// with *error set when no script can be made.
bool EnsureProjectScript(QString &path, QString *error = nullptr);

// True when the script holds at least one segment.
bool ProjectHasSegments(const QString &path);

// The source files the script's segments read, in order, without repeats.
QStringList ProjectInputs(const QString &path);
