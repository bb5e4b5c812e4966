// TMixer: reads and sets the speaker volume (0..65,535) of a mixer device and
// can put the earlier volume back when it is destroyed.
//
// Devices are the sound cards ALSA knows (device id n is card n, "hw:n"); the
// speaker control of a card is its first playback-volume element, "Master"
// or "Speaker" preferred. Channel values are scaled from the element's raw
// range to 0..65,535. Without a card every access fails: GetVolume answers
// -1 and SetMixerID ignores the id.
//
// TMixerDevices is the seam between the component and the system: tests put
// a device set of their own in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

// One mixer device's speaker channels, as values 0..65,535.
class TMixerDevices {
 public:
  virtual ~TMixerDevices() = default;
  virtual int Count() = 0;
  // False when the device cannot be opened or has no speaker volume.
  virtual bool Open(int id) = 0;
  virtual bool Read(int id, std::vector<uint32_t> &values) = 0;
  virtual bool Write(int id, const std::vector<uint32_t> &values) = 0;
};
// The system's mixers (ALSA).
std::shared_ptr<TMixerDevices> AlsaMixerDevices();
// The ALSA device of mixer id n: the n-th of the cards the system
// enumerates ("hw:<its card number>"; card numbers may have gaps), empty
// beyond the last.
std::string AlsaMixerDevice(int id, const std::vector<int> &cards);

class TMixer {
 public:
  static constexpr uint32_t kMaxVolume = 65535;
  static constexpr size_t kMaxValues = 100;

  explicit TMixer(std::shared_ptr<TMixerDevices> devices = AlsaMixerDevices());
  ~TMixer();
  TMixer(const TMixer &) = delete;
  TMixer &operator=(const TMixer &) = delete;

  int GetVolume();
  void SetVolume(int volume);
  int Volume() { return GetVolume(); }
  int MixerID() const { return m_mixerID; }
  void SetMixerID(int id);
  bool Restore() const { return m_restore; }
  void SetRestore(bool restore);
  // The class library's design state: no device is touched while designing.
  void SetDesigning(bool designing) { m_designing = designing; }

  // volumeOut: the largest channel value; volumeIn: the volume to set (keeps
  // the channels' balance). Neither: only checks that the device opens.
  bool mixerSetVolume(int id, int *volumeOut, const int *volumeIn);
  // The channel values for a new volume: scaled by value / max, or all equal
  // to the volume when every channel is 0. The volume is limited to 0..65,535.
  static std::vector<uint32_t> ScaleChannels(const std::vector<uint32_t> &values, int volume);

 private:
  std::shared_ptr<TMixerDevices> m_devices;
  int m_mixerID = 0;
  bool m_restore = false;
  int m_savedVolume = -1;
  bool m_designing = false;
};

}  // namespace orvex
