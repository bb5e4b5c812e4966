// Transport streams: program tables from hand-made sections, the program
// chooser, AC-3 signalling in the PMT, and PES assembly.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "stream/MpegInformation.h"
#include "stream/TransportStreamParser.h"
#include "stream/TsProgramTable.h"
#include "stream_oracle.h"

namespace {

using Bytes = std::vector<BYTE>;

// A PSI section: table id, id field (tsid or program number), body; the
// section_length covers the body plus the 5 header bytes and a CRC (zeros).
Bytes Section(BYTE tableId, WORD id, const Bytes &body) {
  int length = 5 + static_cast<int>(body.size()) + 4;
  Bytes s = {tableId, static_cast<BYTE>(0xB0 | (length >> 8)), static_cast<BYTE>(length), static_cast<BYTE>(id >> 8),
             static_cast<BYTE>(id), 0xC1, 0, 0};
  s.insert(s.end(), body.begin(), body.end());
  s.insert(s.end(), 4, 0);
  return s;
}

Bytes Pat(WORD tsid, const std::vector<std::pair<WORD, WORD>> &programs) {
  Bytes body;
  for (auto [number, pid] : programs) {
    body.push_back(static_cast<BYTE>(number >> 8));
    body.push_back(static_cast<BYTE>(number));
    body.push_back(static_cast<BYTE>(0xE0 | (pid >> 8)));
    body.push_back(static_cast<BYTE>(pid));
  }
  return Section(0x00, tsid, body);
}

struct EsEntry {
  BYTE type;
  WORD pid;
  Bytes descriptors;
};

Bytes Pmt(WORD program, WORD pcrPid, const std::vector<EsEntry> &streams, int infoLengthOverride = -1) {
  Bytes body = {static_cast<BYTE>(0xE0 | (pcrPid >> 8)), static_cast<BYTE>(pcrPid)};
  int info = infoLengthOverride >= 0 ? infoLengthOverride : 0;
  body.push_back(static_cast<BYTE>(0xF0 | (info >> 8)));
  body.push_back(static_cast<BYTE>(info));
  for (const auto &e : streams) {
    body.push_back(e.type);
    body.push_back(static_cast<BYTE>(0xE0 | (e.pid >> 8)));
    body.push_back(static_cast<BYTE>(e.pid));
    body.push_back(static_cast<BYTE>(0xF0 | (e.descriptors.size() >> 8)));
    body.push_back(static_cast<BYTE>(e.descriptors.size()));
    body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return Section(0x02, program, body);
}

// One transport packet with payload (stuffed with 0xFF behind it).
Bytes Packet(WORD pid, bool start, const Bytes &payload) {
  Bytes p = {0x47, static_cast<BYTE>((start ? 0x40 : 0) | (pid >> 8)), static_cast<BYTE>(pid), 0x10};
  p.insert(p.end(), payload.begin(), payload.end());
  p.resize(TS_PACKET_SIZE, 0xFF);
  return p;
}

// One transport packet whose payload is exactly payload (an adaptation field
// takes the rest), so a section can end at the packet end.
Bytes ExactPacket(WORD pid, bool start, const Bytes &payload) {
  int stuffing = 184 - static_cast<int>(payload.size());
  Bytes p = {0x47, static_cast<BYTE>((start ? 0x40 : 0) | (pid >> 8)), static_cast<BYTE>(pid), 0x30,
             static_cast<BYTE>(stuffing - 1)};
  if (stuffing > 1) p.push_back(0x00);
  p.resize(5 + stuffing - 1, 0xFF);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Feeds packets to a collector; positions are 188-byte steps.
void Feed(CTsPsiCollector &psi, CTsProgramTable &table, const std::vector<Bytes> &packets) {
  INT64 position = 0;
  for (const auto &p : packets) {
    CTsPacketHeader h;
    ASSERT_TRUE(h.Parse(p.data()));
    psi.Collect(table, h, position);
    position += TS_PACKET_SIZE;
  }
}

Bytes WithPointer(BYTE pointer, const Bytes &before, const Bytes &section) {
  Bytes b = {pointer};
  b.insert(b.end(), before.begin(), before.end());
  b.insert(b.end(), section.begin(), section.end());
  return b;
}

const Bytes kAc3Registration = {0x05, 0x04, 'A', 'C', '-', '3'};

TEST(TsPacketHeader, ParsesFieldsAndRejectsBadAdaptation) {
  Bytes p = Packet(0x1ABC & 0x1FFF, true, {1, 2, 3});
  CTsPacketHeader h;
  ASSERT_TRUE(h.Parse(p.data()));
  EXPECT_EQ(h.pid, 0x1ABC & 0x1FFF);
  EXPECT_EQ(h.payloadUnitStart, 1);
  EXPECT_EQ(h.payloadLength, 184);
  // Adaptation field of 183 declared bytes + length byte: no room for payload.
  Bytes a = p;
  a[3] = 0x30;
  a[4] = 183;
  a[5] = 0;
  ASSERT_TRUE(h.Parse(a.data()));
  EXPECT_EQ(h.payloadLength, 0);
  // A declared length past the packet, and optional fields that run past it.
  a[4] = 200;
  EXPECT_FALSE(h.Parse(a.data()));
  a[4] = 1;
  a[5] = 0x02;  // private data whose length byte points past the packet
  a[6] = 0xFF;
  EXPECT_FALSE(h.Parse(a.data()));
  a[0] = 0x46;
  EXPECT_FALSE(h.Parse(a.data()));
}

TEST(TsProgramTable, PatAndPmtEntries) {
  CTsPsiCollector psi;
  CTsProgramTable table;
  Feed(psi, table,
       {Packet(0, true, WithPointer(0, {}, Pat(7, {{0, 0x10}, {9, 0x100}, {10, 0x101}}))),
        Packet(0, true, WithPointer(0, {}, Pat(7, {{0, 0x10}, {9, 0x100}, {10, 0x101}}))),  // repeated
        Packet(0x100, true,
               WithPointer(0, {}, Pmt(9, 0x200, {{0x02, 0x200, {}}, {0x06, 0x201, kAc3Registration},
                                                 {0x06, 0x202, {}}, {0x81, 0x203, {}}, {0x1B, 0x204, {}}}))),
        Packet(0x101, true, WithPointer(0, {}, Pmt(10, 0x300, {{0x03, 0x300, {}}})))});
  EXPECT_EQ(table.GetTransportStreamCount(), 1);
  EXPECT_EQ(table.GetTransportStreamId(0), 7);
  ASSERT_EQ(table.GetProgramCount(7), 3);  // the network entry counts, the repeat does not
  EXPECT_EQ(table.GetProgramNumber(7, 0), 0);
  EXPECT_EQ(table.GetProgramNumber(7, 1), 9);
  EXPECT_EQ(table.GetProgramNumber(7, 2), 10);
  EXPECT_EQ(table.GetProgramNumber(7, 3), -1);
  EXPECT_EQ(table.GetPmtPid(7, 10), 0x101);
  EXPECT_TRUE(table.IsPmtPid(0x100));
  EXPECT_FALSE(table.IsPmtPid(0x200));
  // MPEG video, AC-3 by registration and AC-3 by ATSC stream type are kept;
  // a private stream without descriptor and H.264 are not.
  ASSERT_EQ(table.GetStreamCount(9), 3);
  EXPECT_EQ(table.GetStreamPid(9, 0), 0x200);
  EXPECT_EQ(table.GetStreamPid(9, 1), 0x201);
  EXPECT_EQ(table.GetStreamPid(9, 2), 0x203);
  ASSERT_TRUE(table.FindStream(0x201, 9));
  EXPECT_EQ(table.FindStream(0x201, 9)->descriptor, kAc3Registration);
  EXPECT_FALSE(table.FindStream(0x202, 9));
  EXPECT_EQ(table.GetStreamCount(0), 0);
  EXPECT_TRUE(table.AllProgramMapsKnown());
}

// The answers that the PSI scan asks for every packet follow the table as
// sections arrive: only the latest PAT of a transport stream id names PMT
// PIDs, and every program must have its map before the scan may stop.
TEST(TsProgramTable, AnswersFollowTheSectionsAsTheyArrive) {
  CTsPsiCollector psi;
  CTsProgramTable table;
  std::vector<std::pair<WORD, WORD>> many;
  for (WORD n = 1; n <= 40; ++n) many.push_back({n, static_cast<WORD>(0x100 + n)});
  Feed(psi, table, {Packet(0, true, WithPointer(0, {}, Pat(7, many)))});
  EXPECT_TRUE(table.IsPmtPid(0x101));
  EXPECT_TRUE(table.IsPmtPid(0x128));
  EXPECT_FALSE(table.IsPmtPid(0x129));
  EXPECT_FALSE(table.AllProgramMapsKnown());
  EXPECT_EQ(table.FindStream(0x300, 1), nullptr);

  CTsProgramTable later;
  // A later PAT of the same transport stream replaces the PMT PIDs it names.
  std::vector<Bytes> packets = {Packet(0, true, WithPointer(0, {}, Pat(7, {{1, 0x101}, {2, 0x102}}))),
                                Packet(0x101, true, WithPointer(0, {}, Pmt(1, 0x300, {{0x02, 0x300, {}}})))};
  for (int i = 0; i < 3; ++i) packets.push_back(Packet(0x1FFF, false, {}));
  packets.push_back(Packet(0, true, WithPointer(0, {}, Pat(7, {{1, 0x101}, {3, 0x103}}))));
  CTsPsiCollector psi2;
  Feed(psi2, later, packets);
  EXPECT_TRUE(later.IsPmtPid(0x103));
  EXPECT_FALSE(later.IsPmtPid(0x102));
  EXPECT_FALSE(later.AllProgramMapsKnown());  // program 3 has no map yet
  ASSERT_NE(later.FindStream(0x300, 1), nullptr);
  EXPECT_EQ(later.FindStream(0x300, 3), nullptr);
  TsPsiSection pmt3;
  pmt3.bytes = Pmt(3, 0x310, {{0x04, 0x310, {}}, {0x02, 0x311, {}}});
  pmt3.totalSize = static_cast<int>(pmt3.bytes.size());
  pmt3.position = 6 * TS_PACKET_SIZE;
  EXPECT_NE(later.ParseSection(pmt3), 0);
  EXPECT_TRUE(later.AllProgramMapsKnown());
  ASSERT_NE(later.FindStream(0x311, 3), nullptr);
  EXPECT_EQ(later.FindStream(0x311, 3)->streamType, 0x02);
  EXPECT_EQ(later.FindStream(0x311, 1), nullptr);
  CTsProgramTable copy;
  copy.CopyFrom(later);
  EXPECT_TRUE(copy.IsPmtPid(0x103));
  EXPECT_TRUE(copy.AllProgramMapsKnown());
  ASSERT_NE(copy.FindStream(0x310, 3), nullptr);
  copy.Clear();
  EXPECT_FALSE(copy.IsPmtPid(0x103));
  EXPECT_EQ(copy.FindStream(0x310, 3), nullptr);
}

TEST(TsProgramTable, SectionsAcrossPacketsAndBehindPointer) {
  Bytes pat = Pat(1, {{1, 0x100}, {2, 0x110}});
  Bytes pmt1 = Pmt(1, 0x200, {{0x02, 0x200, {}}});
  Bytes pmt2 = Pmt(2, 0x210, {{0x02, 0x210, {}}, {0x04, 0x211, {}}});
  CTsPsiCollector psi;
  CTsProgramTable table;
  // The PAT header split after two bytes; PMT 1 ends in the packet that
  // starts the next section behind a pointer field.
  Bytes pmt1Head(pmt1.begin(), pmt1.begin() + 10), pmt1Tail(pmt1.begin() + 10, pmt1.end());
  Bytes patHead(pat.begin(), pat.begin() + 2), patTail(pat.begin() + 2, pat.end());
  Feed(psi, table,
       {ExactPacket(0, true, WithPointer(0, {}, patHead)), Packet(0, false, patTail),
        ExactPacket(0x100, true, WithPointer(0, {}, pmt1Head)),
        Packet(0x100, true, WithPointer(static_cast<BYTE>(pmt1Tail.size()), pmt1Tail, pmt1)),
        Packet(0x110, true, WithPointer(0, {}, pmt2))});
  EXPECT_EQ(table.GetProgramCount(1), 2);
  EXPECT_EQ(table.GetStreamCount(1), 1);
  EXPECT_EQ(table.GetStreamCount(2), 2);
  EXPECT_TRUE(table.AllProgramMapsKnown());
}

TEST(TsProgramTable, LengthsBeyondTheSectionAreRefused) {
  CTsProgramTable table;
  TsPsiSection s;
  s.bytes = Pmt(1, 0x200, {{0x02, 0x200, {}}}, 0x3FF);  // program_info_length past the section
  s.totalSize = static_cast<int>(s.bytes.size());
  EXPECT_EQ(table.ParseSection(s), 0);
  EXPECT_EQ(table.StreamEntryCount(), 0u);
  // ES_info_length past the CRC: the entry is dropped, nothing is read beyond.
  Bytes pmt = Pmt(2, 0x200, {{0x02, 0x200, {}}, {0x03, 0x201, {}}});
  pmt[12 + 5 + 3] = 0xF0;
  pmt[12 + 5 + 4] = 0xFF;
  s.bytes = pmt;
  s.totalSize = static_cast<int>(pmt.size());
  EXPECT_NE(table.ParseSection(s), 0);
  EXPECT_EQ(table.GetStreamCount(2), 1);
  // Short or incomplete sections.
  s.bytes = {0x02, 0xB0};
  s.totalSize = 2;
  EXPECT_EQ(table.ParseSection(s), 0);
  s.bytes = Pat(1, {{1, 0x100}});
  s.totalSize = static_cast<int>(s.bytes.size()) + 10;
  s.held = 5;
  EXPECT_EQ(table.ParseSection(s), 0);
}

// ---- Whole files ---------------------------------------------------------------------

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string WriteTemp(const Bytes &data, const char *name) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
  return path;
}

// Rewrites every PMT packet of ts_ac3.ts: the AC-3 entry gets streamType and
// keeps its registration descriptor or loses it.
Bytes PatchAc3Entry(Bytes ts, BYTE streamType, bool keepDescriptor) {
  for (size_t at = 0; at + TS_PACKET_SIZE <= ts.size(); at += TS_PACKET_SIZE) {
    BYTE *p = &ts[at];
    if (p[0] != 0x47 || !(p[1] & 0x40)) continue;
    BYTE *s = p + 5 + p[4];
    if (s[0] != 0x02) continue;
    int length = ((s[1] & 0x0F) << 8) | s[2];
    int info = ((s[10] & 0x0F) << 8) | s[11];
    for (int e = 12 + info; e + 5 <= length + 3 - 4;) {
      int es = ((s[e + 3] & 0x0F) << 8) | s[e + 4];
      if (s[e] == 0x81 || (s[e] == 0x06 && es)) {
        s[e] = streamType;
        if (!keepDescriptor) {
          std::memmove(s + e + 5, s + e + 5 + es, static_cast<size_t>(length + 3 - (e + 5 + es)));
          s[e + 4] = 0;
          length -= es;
          s[1] = static_cast<BYTE>((s[1] & 0xF0) | (length >> 8));
          s[2] = static_cast<BYTE>(length);
        }
        break;
      }
      e += 5 + es;
    }
  }
  return ts;
}

struct Ac3Form {
  const char *name;
  BYTE streamType;
  bool descriptor;
  bool listed;
};

TEST(TransportStreamFile, Ac3SignalledByTypeOrDescriptor) {
  ASSERT_MEDIA("ts_ac3.ts");
  Bytes original = ReadFile(MediaPath("ts_ac3.ts"));
  const Ac3Form forms[] = {
      {"type81_descriptor", 0x81, true, true},
      {"type06_descriptor", 0x06, true, true},
      {"type81_alone", 0x81, false, true},
      {"type06_alone", 0x06, false, false},
  };
  for (const auto &form : forms) {
    SCOPED_TRACE(form.name);
    std::string path = WriteTemp(PatchAc3Entry(original, form.streamType, form.descriptor),
                                 (std::string("ac3_") + form.name + ".ts").c_str());
    CMpegInformation info;
    ASSERT_EQ(info.Open(stream_oracle::Wide(path).c_str()), S_OK);
    EXPECT_EQ(info.GetPacketType(), 8u);
    ASSERT_EQ(info.GetStreamCount(), form.listed ? 2 : 1);
    EXPECT_TRUE(IsVideoStream(info.GetStream(0)));
    if (form.listed) {
      const MPEGSTREAMINFO *a = info.GetStream(1);
      EXPECT_EQ(a->dwPid, 0x101u);
      EXPECT_TRUE(IsAc3Audio(a));
      EXPECT_EQ(a->dwRate, 48000u);
      EXPECT_EQ(a->pDescriptor != nullptr, form.descriptor);
    }
    std::remove(path.c_str());
  }
}

TEST(TransportStreamFile, ChooserSeesEveryProgram) {
  ASSERT_MEDIA("ts_two_programs.ts");
  std::u16string path = stream_oracle::Wide(MediaPath("ts_two_programs.ts"));
  // Quiet: the first program, without asking.
  {
    CMpegInformation info;
    info.SetQuiet(true);
    int calls = 0;
    info.SetProgramChooser([&](const CTsProgramTable &, WORD *, WORD *) { return ++calls, false; });
    ASSERT_EQ(info.Open(path.c_str()), S_OK);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(info.GetChosenProgram(), 1);
    ASSERT_EQ(info.GetStreamCount(), 2);
    EXPECT_EQ(info.GetStream(0)->dwPid, 0x100u);
    EXPECT_TRUE(info.IsChosenProgramPid(0x101));
    EXPECT_FALSE(info.IsChosenProgramPid(0x102));
  }
  // Interactive without a chooser: the default, never a dialog.
  {
    CMpegInformation info;
    ASSERT_EQ(info.Open(path.c_str()), S_OK);
    EXPECT_EQ(info.GetChosenProgram(), 1);
  }
  // Interactive with a chooser: both programs are offered; the second is taken.
  {
    CMpegInformation info;
    std::vector<int> offered;
    info.SetProgramChooser([&](const CTsProgramTable &table, WORD *tsid, WORD *program) {
      for (int i = 0; i < table.GetProgramCount(*tsid); ++i) {
        int number = table.GetProgramNumber(*tsid, i);
        if (number > 0 && table.GetStreamCount(static_cast<WORD>(number)) > 0) offered.push_back(number);
      }
      *program = 2;
      return true;
    });
    ASSERT_EQ(info.Open(path.c_str()), S_OK);
    EXPECT_EQ(offered, (std::vector<int>{1, 2}));
    EXPECT_EQ(info.GetChosenProgram(), 2);
    ASSERT_EQ(info.GetStreamCount(), 2);
    EXPECT_EQ(info.GetStream(0)->dwPid, 0x102u);
    EXPECT_EQ(info.GetStream(1)->dwPid, 0x103u);
    EXPECT_TRUE(info.IsChosenProgramPid(0x103));
    EXPECT_FALSE(info.IsChosenProgramPid(0x100));
  }
}

// A PES header split over two transport packets is delivered with its times.
TEST(TransportStreamParser, PesHeaderAcrossPackets) {
  CTsProgramTable table;
  CTsPsiCollector psi;
  Feed(psi, table,
       {Packet(0, true, WithPointer(0, {}, Pat(1, {{1, 0x100}}))),
        Packet(0x100, true, WithPointer(0, {}, Pmt(1, 0x200, {{0x02, 0x200, {}}})))});
  // 00 00 01 E0, length 0, flags, header length 5, PTS 90000.
  Bytes pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0x00, 0x05, 0xBF, 0x21};
  Bytes first(pes.begin(), pes.begin() + 8), second(pes.begin() + 8, pes.end());
  second.insert(second.end(), {0, 0, 1, 0xB3, 1, 2, 3});
  // Stuff the first packet with an adaptation field so its payload is 8 bytes.
  Bytes p1 = {0x47, 0x42, 0x00, 0x30, static_cast<BYTE>(183 - 8), 0x00};
  p1.resize(4 + 1 + (183 - 8), 0xFF);
  p1.insert(p1.end(), first.begin(), first.end());
  ASSERT_EQ(p1.size(), 188u);
  Bytes file = p1;
  Bytes p2 = {0x47, 0x02, 0x00, 0x31, static_cast<BYTE>(183 - second.size()), 0x00};
  p2.resize(4 + 1 + (183 - second.size()), 0xFF);
  p2.insert(p2.end(), second.begin(), second.end());
  ASSERT_EQ(p2.size(), 188u);
  file.insert(file.end(), p2.begin(), p2.end());
  CMemoryStream reader(file.data(), file.size());
  CTransportStreamParser parser(&reader, table, 1);
  MPEGSTREAMINFO record{};
  InitMpegStreamInfo(&record, 0xE0, 0);
  record.dwPid = 0x200;
  BYTE out[CMpegParser::kMaxPayload];
  LONG n = parser.ReadStreamData(out, 0, &record);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(out[3], 0xB3);
  EXPECT_EQ(parser.GetLastPts(), 90000);
  EXPECT_EQ(parser.GetPesPosition(), 0);
  EXPECT_EQ(parser.ReadStreamData(out, 0, &record), 0);
}

}  // namespace
