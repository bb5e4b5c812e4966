#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdlib>

#include "gui_test.h"
#include "mixer/Mixer.h"

using namespace orvex;

namespace {

// Devices whose speaker channels live in memory.
class FakeDevices : public TMixerDevices {
 public:
  std::vector<std::vector<uint32_t>> channels;
  int writes = 0;
  int Count() override { return static_cast<int>(channels.size()); }
  bool Open(int id) override { return id >= 0 && id < Count(); }
  bool Read(int id, std::vector<uint32_t> &values) override {
    if (!Open(id)) return false;
    values = channels[id];
    return true;
  }
  bool Write(int id, const std::vector<uint32_t> &values) override {
    if (!Open(id)) return false;
    ++writes;
    for (size_t i = 0; i < values.size() && i < channels[id].size(); ++i) channels[id][i] = values[i];
    return true;
  }
};

}  // namespace

TEST(Mixer, SettingKeepsTheChannelsBalance) {
  const struct {
    std::vector<uint32_t> before;
    int volume;
    std::vector<uint32_t> after;
    int read;
  } cases[] = {
      {{30000, 60000}, 40000, {20000, 40000}, 40000},
      {{30000, 60000}, 70000, {32767, 65535}, 65535},  // limited to the control's maximum
      {{65535}, 70000, {65535}, 65535},
      {{0, 0}, 1234, {1234, 1234}, 1234},  // all silent: every channel gets the volume
      {{100, 200}, -5, {0, 0}, 0},
      {{65535, 65535}, 0, {0, 0}, 0},
  };
  for (const auto &c : cases) {
    auto devices = std::make_shared<FakeDevices>();
    devices->channels = {c.before};
    TMixer mixer(devices);
    mixer.SetVolume(c.volume);
    EXPECT_EQ(devices->channels[0], c.after) << c.volume;
    EXPECT_EQ(mixer.GetVolume(), c.read) << c.volume;
  }
}

TEST(Mixer, ChannelCountIsBoundedByTheValueBuffer) {
  auto devices = std::make_shared<FakeDevices>();
  devices->channels = {std::vector<uint32_t>(300, 1000)};
  devices->channels[0][250] = 5000;  // beyond the buffer: not seen
  TMixer mixer(devices);
  EXPECT_EQ(mixer.GetVolume(), 1000);
  mixer.SetVolume(2000);
  EXPECT_EQ(devices->channels[0][99], 2000u);
  EXPECT_EQ(devices->channels[0][100], 1000u);
}

TEST(Mixer, DeviceIdMustNameAnOpenableMixer) {
  auto devices = std::make_shared<FakeDevices>();
  devices->channels = {{100}, {200}};
  TMixer mixer(devices);
  EXPECT_EQ(mixer.MixerID(), 0);
  EXPECT_EQ(mixer.GetVolume(), 100);
  mixer.SetMixerID(1);
  EXPECT_EQ(mixer.MixerID(), 1);
  EXPECT_EQ(mixer.GetVolume(), 200);
  mixer.SetMixerID(2);  // equal to the number of devices
  mixer.SetMixerID(-1);
  EXPECT_EQ(mixer.MixerID(), 1);
  int volume = 7;
  EXPECT_FALSE(mixer.mixerSetVolume(2, &volume, nullptr));
  EXPECT_TRUE(mixer.mixerSetVolume(1, nullptr, nullptr));  // exists
  // The device goes away: -1.
  devices->channels.pop_back();
  EXPECT_EQ(mixer.GetVolume(), -1);
}

TEST(Mixer, DesignTimeTouchesNoDevice) {
  auto devices = std::make_shared<FakeDevices>();
  devices->channels = {{100}, {200}};
  TMixer mixer(devices);
  mixer.SetDesigning(true);
  EXPECT_EQ(mixer.GetVolume(), -1);
  mixer.SetVolume(5);
  mixer.SetMixerID(1);
  mixer.SetRestore(true);
  EXPECT_EQ(devices->writes, 0);
  EXPECT_EQ(mixer.MixerID(), 0);
  EXPECT_FALSE(mixer.Restore());
}

TEST(Mixer, RestorePutsTheEarlierVolumeBack) {
  auto devices = std::make_shared<FakeDevices>();
  devices->channels = {{30000, 60000}, {1000}};
  {
    TMixer mixer(devices);
    mixer.SetRestore(true);  // saves 60,000
    mixer.SetVolume(6000);
    EXPECT_EQ(devices->channels[0], (std::vector<uint32_t>{3000, 6000}));
  }
  EXPECT_EQ(devices->channels[0], (std::vector<uint32_t>{30000, 60000}));
  {
    TMixer mixer(devices);
    mixer.SetRestore(true);
    mixer.SetMixerID(1);  // with Restore: that device's volume is saved
    mixer.SetVolume(50);
  }
  EXPECT_EQ(devices->channels[1], std::vector<uint32_t>{1000});
  {
    TMixer mixer(devices);  // no Restore: nothing is put back
    mixer.SetVolume(10);
  }
  EXPECT_EQ(devices->channels[0][1], 10u);
}

TEST(Mixer, AlsaWithoutAUsableCardReportsNoDevice) {
  // A private ALSA configuration that knows only a null output and no
  // controls, so no card's mixer opens, whatever the machine has.
  const QString config = QDir(gui::TestHome()).filePath(QStringLiteral("asound.conf"));
  QFile file(config);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("pcm.!default { type null }\n");
  file.close();
  setenv("ALSA_CONFIG_PATH", config.toLocal8Bit().constData(), 1);
  auto alsa = AlsaMixerDevices();
  const int count = alsa->Count();
  ASSERT_GE(count, 0);
  {
    TMixer mixer(alsa);
    EXPECT_EQ(mixer.GetVolume(), -1);
    mixer.SetMixerID(count);
    EXPECT_EQ(mixer.MixerID(), 0);
    mixer.SetVolume(1000);  // nothing to set, no fault
    mixer.SetRestore(true);
    EXPECT_TRUE(mixer.Restore());
    EXPECT_EQ(mixer.GetVolume(), -1);
  }  // a saved volume of -1 is not put back
  for (int id = 0; id <= count; ++id) EXPECT_FALSE(alsa->Open(id)) << id;
  unsetenv("ALSA_CONFIG_PATH");
}

// Mixer ids name the enumerated cards in order, whatever their numbers.
TEST(Mixer, IdsNameTheEnumeratedCards) {
  const std::vector<int> cards{0, 2, 5};
  EXPECT_EQ("hw:0", AlsaMixerDevice(0, cards));
  EXPECT_EQ("hw:2", AlsaMixerDevice(1, cards));
  EXPECT_EQ("hw:5", AlsaMixerDevice(2, cards));
  EXPECT_EQ("", AlsaMixerDevice(3, cards));
  EXPECT_EQ("", AlsaMixerDevice(-1, cards));
  EXPECT_EQ("", AlsaMixerDevice(0, {}));
}

TEST(Mixer, ScaleChannelsAlone) {
  EXPECT_EQ(TMixer::ScaleChannels({}, 100), std::vector<uint32_t>{});
  EXPECT_EQ(TMixer::ScaleChannels({65535, 1}, 65535), (std::vector<uint32_t>{65535, 1}));
  EXPECT_EQ(TMixer::ScaleChannels({4294967295u, 1}, 65535), (std::vector<uint32_t>{65535, 0}));  // no overflow
}
