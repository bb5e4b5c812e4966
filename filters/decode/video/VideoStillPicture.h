// The single-picture service of the video decoder: the first picture of an
// MPEG video bitstream that the caller feeds through its own
// IStreamDataSource, as a 24-bit bottom-up RGB bitmap (rows of
// (width * 3 + 3) & ~3 bytes).
//
// It runs on the caller's thread with a decoding core of its own and touches
// no filter state, so it may run beside a playing decoder; a caller
// serialises its own requests on one source.
#pragma once

#include "filters/common/MpegControl.h"

// The source's GetPictureLayout gives the buffer FillBuffer fills; the core
// then decodes until a picture is complete (B pictures whose references are
// missing never are, so decoding goes on to the next I picture).
// buffer null: *returned gets the size only. S_OK; S_FALSE when the data
// ran out before any picture; MPEGSTILL_E_BUFFER_TOO_SMALL (nothing copied,
// *returned untouched); E_INVALIDARG for a null source or a failing
// GetPictureLayout.
HRESULT DecodeStillPicture(IStreamDataSource *source, BYTE *buffer, DWORD bufferSize, DWORD *returned);
