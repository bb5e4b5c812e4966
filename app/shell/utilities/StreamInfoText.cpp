/*
 * Turns the properties of one MPEG elementary stream into short display texts, one text per key
 * name. Format joins the non-empty results of FormatItem with ";". FormatItem takes each text from
 * the stream record when one was given, and from the pin's first MPEG media type only when there
 * is no record. It then puts "key:" in front when labels are on. The builder holds the record, the
 * pin and the label switch, sets them once and only reads them afterwards. ConnectionNameText and
 * ConnectionPropertyText are the pin-only entry points used by the save dialogs' stream lists.
 */
#include "StreamInfoText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ProgramUtilities.h"
#include "dshow/mediatypes.h"
#include "dshow/uuids.h"
#include "filters/common/DiscCompliance.h"
#include "filters/common/GraphHelpers.h"
#include "win32/mmreg.h"

namespace {

// The format attribute lets the compiler check each call's arguments against its format string.
std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *format, ...) {
  // Every text is built in 100 bytes, so any result longer than 99 characters is cut short.
  char buffer[100];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// An index below zero or at or past count gives the fallback text instead of reading outside the
// table. For example, a chroma code of 5 gives "Reserved".
std::string Pick(const char *const *table, size_t count, long long index, const char *other) {
  return index >= 0 && static_cast<size_t>(index) < count ? table[index] : other;
}

// "%2x" pads to two places with a space, not a zero: id 0xE0 gives "[0xe0]" and id 5 gives "[0x
// 5]".
std::string IdText(BYTE id) { return Printf("[0x%2x]", id); }

// Name texts of private stream 1 kinds: the sub-stream id, or the PID in a
// transport stream (no sub-stream there).
std::string PrivateIdText(const MPEGSTREAMINFO *r) {
  // A zero sub-stream id switches to the PID form, for example "[PID:4113]".
  return r->bSubStreamId ? IdText(r->bSubStreamId) : Printf("[PID:%d]", static_cast<int>(r->dwPid));
}

// In each table the position is the code read from the format block: kChroma[1] is code 1. Codes
// past the end fall back through Pick.
const char *const kChroma[] = {"Reserved", "4:2:0", "4:2:2", "4:4:4"};
const char *const kAudioModes[] = {"Stereo", "Joint Stereo", "Dual Channel", "Single Channel"};
const char *const kBsModes[] = {"complete main (CM)", "music and effects (ME)", "visually impaired (VI)",
                                "hearing impaired (HI)", "dialogue (D)", "commentary (C)", "emergency (E)",
                                "voice over (VO)", "karaoke"};
const char *const kAcModes[] = {"Ch1, Ch2", "C", "L, R", "L, C, R", "L, R, S", "L, C, R, S", "L, R, SL, SR",
                                "L, C, R, SL, SR"};
const char *const kDtsModes[] = {"Mono", "Dual Mono", "L,R(stereo)", "(L+R)+(L-R)(sum-difference)",
                                 "LT+RT(left and right total)", "C,L,R", "L,R,S", "C,L,R,S", "L,R,SL,SR",
                                 "C,L,R,SL,SR", "CL,CR,L,R,SL,SR", "C,L,R,LR,RR,OV", "CF,CR,LF,RF,LR,RR",
                                 "CL,C,CR,L,R,SL,SR", "CL,CR,L,R,SL1,SL2,SR1,SR2", "CL,C,CR,L,R,SL,S,SR"};

// Maps the record's profile and level codes to names joined by "/". For example, profile 4 and
// level 8 give "Main/Main", and an unlisted code gives "Reserved" for its half.
std::string VideoProfile(DWORD profile, DWORD level) {
  std::string p;
  switch (profile) {
    case 1: p = "High"; break;
    case 2: p = "Spatially Scalable"; break;
    case 3: p = "SNR Scalable"; break;
    case 4: p = "Main"; break;
    case 5: p = "Simple"; break;
    default: p = "Reserved";
  }
  std::string l;
  switch (level) {
    case 4: l = "High"; break;
    case 6: l = "High 1440"; break;
    case 8: l = "Main"; break;
    case 10: l = "Low"; break;
    default: l = "Reserved";
  }
  return p + "/" + l;
}

}  // namespace

std::string MPEGSTREAMINFO_Str::FormatItem(const std::string &key) const {
  // The pin is consulted only when no record was given, even if the record yields nothing for the
  // key.
  std::string text = m_record ? FromRecord(key) : FromPin(key);
  // "Name" is never given "key:", because FromRecord already puts the kind's name in front when
  // labels are on. With labels on, a BitRate of 448000 becomes "BitRate:448000".
  if (text.empty() || !m_prefix || key == "Name") return text;
  return key + ":" + text;
}

// The separator goes only between non-empty items. For keys {"Size", "BitRate"} on an audio
// stream, the result is just "BitRate:…" with no leading ";".
std::string MPEGSTREAMINFO_Str::Format(std::initializer_list<const char *> keys) const {
  std::string joined;
  for (const char *key : keys) {
    std::string item = FormatItem(key);
    if (item.empty()) continue;
    if (!joined.empty()) joined += ";";
    joined += item;
  }
  return joined;
}

std::string MPEGSTREAMINFO_Str::FromRecord(const std::string &key) const {
  const MPEGSTREAMINFO *r = m_record;
  if (key == "Duration") {
    // A negative start or end time means the time is unknown, so no Duration is shown. The 1000/9
    // factor turns ticks into 100 ns units: 90000 ticks becomes 10,000,000, which is one second.
    if (r->llStartTime < 0 || r->llEndTime < 0) return {};
    // 90 kHz ticks across a clock wrap, in 100 ns.
    return FormatDurationText(ClockDifference(r->llEndTime - r->llStartTime) * 1000 / 9, true).toStdString();
  }
  // Video is tested first, so the generic audio keys below never see a video record.
  if (IsVideoStream(r)) {
    const MPEG_VIDEO_FORMAT *v = GetVideoFormat(r);
    if (key == "Name") return (m_prefix ? "MPEG Video Stream " : "") + IdText(static_cast<BYTE>(r->dwStreamId));
    // A bit rate of 0 is shown as "VBR".
    if (key == "BitRate") return r->dwBitRate ? Printf("%d", static_cast<int>(r->dwBitRate)) : "VBR";
    // dwRate holds frames per second times 100, so 2997 gives "29.97".
    if (key == "Frames/Second") return Printf("%.2f", r->dwRate / 100.0);
    // Keys that need the video format block give nothing when the record has none. Name, BitRate
    // and Frames/Second still work without it.
    if (!v) return {};
    if (key == "Encode Format") return v->dwVersion == 2 ? "MPEG-2" : "MPEG-1";
    // MPEG-1 gives an empty Profile/Level, so Format leaves it out of the joined text.
    if (key == "Profile/Level") return v->dwVersion == 2 ? VideoProfile(v->dwProfile, v->dwLevel) : "";
    if (key == "Chroma") return Pick(kChroma, 4, v->dwChromaFormat, "Reserved");
    if (key == "Size") return Printf("%d x %d", static_cast<int>(v->dwWidth), static_cast<int>(v->dwHeight));
    return {};
  }
  // Sampling Freq and BitRate come from the record for every audio kind, before the kind-specific
  // branches run.
  if (key == "Sampling Freq" && IsAudioStream(r)) return Printf("%d", static_cast<int>(r->dwRate));
  if (key == "BitRate" && IsAudioStream(r)) return Printf("%d", static_cast<int>(r->dwBitRate));
  if (IsMpegAudioStream(r)) {
    const auto *a = GetFormatBlock<MPEG_AUDIO_FORMAT>(r);
    if (key == "Name") return (m_prefix ? "MPEG Audio Stream " : "") + IdText(static_cast<BYTE>(r->dwStreamId));
    if (!a) return {};
    // The stream library marks MPEG-1 with its own flag bit.
    if (key == "Encode Format")
      return Printf((a->wFlags & MPEG_AUDIO_FLAG_MPEG1) ? "MPEG-1 Layer%d" : "MPEG-2 Layer%d",
                    static_cast<int>(a->dwLayer));
    if (key == "Channel Mode") return Pick(kAudioModes, 4, a->bMode, "");
    return {};
  }
  if (IsAc3Audio(r)) {
    const auto *a = GetFormatBlock<AC3_FORMAT>(r);
    if (key == "Name") return (m_prefix ? "AC3 Stream " : "") + PrivateIdText(r);
    if (!a) return {};
    if (key == "VersionID") return Printf("%d", static_cast<int>(a->dwBsid));
    if (key == "BSMode") return Pick(kBsModes, 9, a->dwBsmod, "");
    if (key == "Channel Mode") return Pick(kAcModes, 8, a->dwAcmod, "");
    return {};
  }
  if (IsDtsAudio(r)) {
    const auto *a = GetFormatBlock<DTS_FORMAT>(r);
    if (key == "Name") return (m_prefix ? "DTS Stream " : "") + PrivateIdText(r);
    if (!a) return {};
    if (key == "Samples/Unit") return Printf("%d", static_cast<int>(a->dwSamplesPerFrame));
    // 0 gives "None", a negative value gives "Invalid", and any other value is printed as a
    // number.
    if (key == "LFE") return a->lLfe == 0 ? "None" : a->lLfe < 0 ? "Invalid" : Printf("%d", static_cast<int>(a->lLfe));
    // Any code of 16 or above gives "User defined".
    if (key == "Channel Mode") return Pick(kDtsModes, 16, a->dwAmode, "User defined");
    return {};
  }
  if (IsLpcmAudio(r)) {
    const auto *w = GetFormatBlock<WAVEFORMATEX>(r);
    // LPCM always names its sub-stream id and never falls back to the PID form.
    if (key == "Name") return (m_prefix ? "DVD LPCM Stream " : "") + IdText(r->bSubStreamId);
    if (key == "Channel Mode" && w) return Printf("%d", static_cast<int>(w->nChannels));
    return {};
  }
  return {};
}

std::string MPEGSTREAMINFO_Str::FromPin(const std::string &key) const {
  // The first MPEG video or audio type decides; the others are skipped.
  AM_MEDIA_TYPE *mt = m_pin ? FirstMpegMediaType(m_pin) : nullptr;
  // Without a pin, or without an MPEG type on it, every key gives an empty text.
  if (!mt) return {};
  std::string text;
  if (mt->majortype == MEDIATYPE_Video) {
    const VIDEOINFOHEADER *vih = nullptr;
    const BITMAPINFOHEADER *bmi = nullptr;
    DWORD bitRate = 0;
    REFERENCE_TIME perFrame = 0;
    // Each cast is guarded by a size check on the format block, so a short block simply leaves the
    // headers null.
    if (mt->formattype == FORMAT_MPEG2Video && mt->cbFormat >= sizeof(MPEG2VIDEOINFO)) {
      const auto *m2 = reinterpret_cast<const MPEG2VIDEOINFO *>(mt->pbFormat);
      bitRate = m2->hdr.dwBitRate;
      perFrame = m2->hdr.AvgTimePerFrame;
      bmi = &m2->hdr.bmiHeader;
      if (key == "Profile/Level") {
        // These tables follow the pin format's own numbering, which is ordered differently from
        // the codes VideoProfile reads from records.
        static const char *const profiles[] = {"Reserved", "Simple", "Main", "SNR Scalable", "Spatially Scalable",
                                               "High"};
        static const char *const levels[] = {"Reserved", "Low", "Main", "High 1440", "High"};
        text = Pick(profiles, 6, m2->dwProfile, "Reserved") + "/" + Pick(levels, 5, m2->dwLevel, "Reserved");
      }
    } else if (mt->formattype == FORMAT_MPEGVideo && mt->cbFormat >= sizeof(MPEG1VIDEOINFO)) {
      vih = &reinterpret_cast<const MPEG1VIDEOINFO *>(mt->pbFormat)->hdr;
      bmi = &vih->bmiHeader;
    } else if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
      vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt->pbFormat);
    }
    // vih is set only for the MPEG-1 and VIDEOINFOHEADER layouts. The MPEG-2 layout supplied its
    // own bit rate and frame time above.
    if (vih) {
      bitRate = vih->dwBitRate;
      perFrame = vih->AvgTimePerFrame;
    }
    if (key == "Name") text = "MPEG Video Stream";
    else if (key == "BitRate" && (vih || bmi)) text = bitRate ? Printf("%d", static_cast<int>(bitRate)) : "VBR";
    else if (key == "Size" && bmi)
      text = Printf("%d x %d", static_cast<int>(bmi->biWidth), static_cast<int>(bmi->biHeight));
    else if (key == "Frames/Second" && perFrame > 0) text = Printf("%.2f", 10000000.0 / perFrame);
  } else {
    // Every non-video major type lands here. Any subtype not listed is named "PCM Stream".
    if (key == "Name") {
      text = mt->subtype == MEDIASUBTYPE_MPEG1Payload    ? "MPEG Audio Stream"
             : mt->subtype == MEDIASUBTYPE_DOLBY_AC3     ? "Dolby AC3 Stream"
             : mt->subtype == MEDIASUBTYPE_DTS           ? "DTS Stream"
             : mt->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO ? "LPCM Stream"
                                                          : "PCM Stream";
    } else if (mt->formattype == FORMAT_WaveFormatEx && mt->cbFormat >= sizeof(WAVEFORMATEX)) {
      const auto *w = reinterpret_cast<const WAVEFORMATEX *>(mt->pbFormat);
      if (key == "Sampling Freq") text = Printf("%d", static_cast<int>(w->nSamplesPerSec));
      else if (key == "BitRate") text = Printf("%d", static_cast<int>(w->nAvgBytesPerSec * 8));
      else if (key == "Encode Format") {
        if (w->wFormatTag == WAVE_FORMAT_MPEGLAYER3) text = "3";
        else if (w->wFormatTag == WAVE_FORMAT_MPEG && mt->cbFormat >= sizeof(MPEG1WAVEFORMAT)) {
          const WORD layer = reinterpret_cast<const MPEG1WAVEFORMAT *>(mt->pbFormat)->fwHeadLayer;
          // fwHeadLayer holds one flag per layer: 1, 2 and 4 give layers "1", "2" and "3", and any
          // other value gives an empty text.
          text = layer == 1 ? "1" : layer == 2 ? "2" : layer == 4 ? "3" : "";
        }
      }
    }
  }
  // The media type returned by FirstMpegMediaType is freed here on every path that got one. The
  // text has already been copied into a std::string by this point.
  DeleteMediaType(mt);
  return text;
}

// With labels off, a video pin gives "MPEG Video Stream" and an AC3 pin gives "Dolby AC3 Stream".
std::string ConnectionNameText(IPin *pin) { return MPEGSTREAMINFO_Str(nullptr, pin, false).FormatItem("Name"); }

std::string ConnectionPropertyText(IPin *pin) {
  // For a video pin this gives, for example, "Size:720 x 480;Frames/Second:29.97;BitRate:VBR".
  // Encode Format, Channel Mode and BSMode have no pin-side text for video, so they drop out.
  return MPEGSTREAMINFO_Str(nullptr, pin, true)
      .Format({"Size", "Encode Format", "Frames/Second", "BitRate", "Sampling Freq", "Channel Mode", "BSMode"});
}
