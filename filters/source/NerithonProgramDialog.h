// The program chooser of the source filter: dialog 102, shown when an
// interactive load finds a transport stream with more than one program that
// carries streams. The transport stream ids are in drop-down 1005, the
// program numbers of the selected one in the sorted list box 1004, and the
// elementary PIDs of the selected program in static 1006. OK takes the
// selected program; without one it asks for one and the dialog stays.
// Cancel keeps the analyser's default (the first program).
//
// The dialog is a template shown through the dialog seam (dshow/proppage.h):
// without the GUI layer's dialog host nothing is shown and the default stays.
#pragma once

#include "stream/MpegInformation.h"

enum : int {
  IDD_NERITHON_PROGRAM = 102,
  IDC_NERITHON_PROGRAM_LIST = 1004,
  IDC_NERITHON_TSID = 1005,
  IDC_NERITHON_PROGRAM_PIDS = 1006,
};

// An MpegProgramChooser: true with *tsid and *program set when the user
// chose with OK.
bool ChooseTransportProgram(const CTsProgramTable &table, WORD *tsid, WORD *program);
