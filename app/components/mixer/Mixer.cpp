#include "mixer/Mixer.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <string>

namespace orvex {
namespace {

// ALSA: card n, its speaker element, values scaled to 0..65,535.
class TAlsaMixerDevices final : public TMixerDevices {
 public:
  int Count() override { return static_cast<int>(Cards().size()); }

  bool Open(int id) override {
    Session s(id);
    return s.element != nullptr;
  }

  bool Read(int id, std::vector<uint32_t> &values) override {
    Session s(id);
    if (!s.element) return false;
    long low = 0, high = 0;
    if (snd_mixer_selem_get_playback_volume_range(s.element, &low, &high) < 0 || high <= low) return false;
    values.clear();
    for (int ch = 0; ch <= SND_MIXER_SCHN_LAST && values.size() < TMixer::kMaxValues; ++ch) {
      const auto channel = static_cast<snd_mixer_selem_channel_id_t>(ch);
      if (!snd_mixer_selem_has_playback_channel(s.element, channel)) continue;
      long raw = 0;
      if (snd_mixer_selem_get_playback_volume(s.element, channel, &raw) < 0) return false;
      raw = std::clamp(raw, low, high);
      values.push_back(static_cast<uint32_t>((static_cast<long long>(raw - low) * TMixer::kMaxVolume + (high - low) / 2) /
                                             (high - low)));
    }
    return !values.empty();
  }

  bool Write(int id, const std::vector<uint32_t> &values) override {
    Session s(id);
    if (!s.element) return false;
    long low = 0, high = 0;
    if (snd_mixer_selem_get_playback_volume_range(s.element, &low, &high) < 0 || high <= low) return false;
    size_t i = 0;
    for (int ch = 0; ch <= SND_MIXER_SCHN_LAST && i < values.size(); ++ch) {
      const auto channel = static_cast<snd_mixer_selem_channel_id_t>(ch);
      if (!snd_mixer_selem_has_playback_channel(s.element, channel)) continue;
      const long long v = std::min<uint32_t>(values[i++], TMixer::kMaxVolume);
      const long raw = low + static_cast<long>((v * (high - low) + TMixer::kMaxVolume / 2) / TMixer::kMaxVolume);
      if (snd_mixer_selem_set_playback_volume(s.element, channel, raw) < 0) return false;
    }
    return true;
  }

 private:
  static std::vector<int> Cards() {
    std::vector<int> cards;
    for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) cards.push_back(card);
    return cards;
  }

  struct Session {
    snd_mixer_t *mixer = nullptr;
    snd_mixer_elem_t *element = nullptr;
    explicit Session(int id) {
      const std::string name = AlsaMixerDevice(id, Cards());
      if (name.empty()) return;
      if (snd_mixer_open(&mixer, 0) < 0) {
        mixer = nullptr;
        return;
      }
      if (snd_mixer_attach(mixer, name.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
          snd_mixer_load(mixer) < 0)
        return;
      snd_mixer_elem_t *first = nullptr;
      for (snd_mixer_elem_t *e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e) || !snd_mixer_selem_has_playback_volume(e)) continue;
        const std::string elementName = snd_mixer_selem_get_name(e);
        if (elementName == "Master" || elementName == "Speaker") {
          element = e;
          return;
        }
        if (!first) first = e;
      }
      element = first;
    }
    ~Session() {
      if (mixer) snd_mixer_close(mixer);
    }
  };
};

}  // namespace

std::string AlsaMixerDevice(int id, const std::vector<int> &cards) {
  if (id < 0 || id >= static_cast<int>(cards.size())) return {};
  return "hw:" + std::to_string(cards[static_cast<size_t>(id)]);
}

std::shared_ptr<TMixerDevices> AlsaMixerDevices() { return std::make_shared<TAlsaMixerDevices>(); }

TMixer::TMixer(std::shared_ptr<TMixerDevices> devices) : m_devices(std::move(devices)) {}

TMixer::~TMixer() {
  if (m_restore && m_savedVolume >= 0) SetVolume(m_savedVolume);
}

std::vector<uint32_t> TMixer::ScaleChannels(const std::vector<uint32_t> &values, int volume) {
  // The control's range ends at 65,535; a larger volume is its maximum.
  const uint64_t v = static_cast<uint64_t>(std::clamp<int64_t>(volume, 0, kMaxVolume));
  const uint32_t max = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  std::vector<uint32_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    out[i] = max > 0 ? static_cast<uint32_t>(v * values[i] / max) : static_cast<uint32_t>(v);
  return out;
}

bool TMixer::mixerSetVolume(int id, int *volumeOut, const int *volumeIn) {
  if (!m_devices || id < 0 || id >= m_devices->Count()) return false;
  if (!m_devices->Open(id)) return false;
  if (!volumeOut && !volumeIn) return true;
  std::vector<uint32_t> values;
  if (!m_devices->Read(id, values) || values.empty()) return false;
  // The value buffer holds at most kMaxValues channels.
  if (values.size() > kMaxValues) values.resize(kMaxValues);
  if (volumeIn) {
    const std::vector<uint32_t> scaled = ScaleChannels(values, *volumeIn);
    if (m_devices->Write(id, scaled)) {
      std::vector<uint32_t> back;
      if (m_devices->Read(id, back) && !back.empty()) values = back;
    }
  }
  const uint32_t max = *std::max_element(values.begin(), values.end());
  if (volumeOut) *volumeOut = static_cast<int>(std::min<uint32_t>(max, kMaxVolume));
  return true;
}

int TMixer::GetVolume() {
  if (m_designing) return -1;
  int volume = -1;
  if (!mixerSetVolume(m_mixerID, &volume, nullptr)) return -1;
  return volume;
}

void TMixer::SetVolume(int volume) {
  if (m_designing) return;
  mixerSetVolume(m_mixerID, nullptr, &volume);
}

void TMixer::SetMixerID(int id) {
  if (m_designing || !mixerSetVolume(id, nullptr, nullptr)) return;
  m_mixerID = id;
  if (m_restore) m_savedVolume = GetVolume();
}

void TMixer::SetRestore(bool restore) {
  if (m_designing) return;
  if (restore && restore != m_restore) m_savedVolume = GetVolume();
  m_restore = restore;
}

}  // namespace orvex
