// The stock filters' class-factory table, served by Quartzite.
#include "../graph/quartzite.h"
#include "stockfilters.h"

namespace {

// The single media type both converter pins advertise: PCM audio. Each pin entry below points at
// it with a type count of 1.
const AMOVIESETUP_MEDIATYPE kPcmTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// Pin entries for the converter's registration. The third field is the output flag, so the first
// entry is the input and the second the output. Neither pin is marked rendered, zero or many.
const REGFILTERPINS kPcmPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPcmTypes},
                                  {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPcmTypes}};

}  // namespace

// The WAV writer is listed here too until the decoder server lists it; the
// class key then names whichever server registered last, and both serve it.
const CFactoryTemplate g_StockTemplates[] = {
    {u"File Source (Async.)", &CLSID_AsyncReader, CAsyncReader::CreateInstance, nullptr, &sudAsyncReader},
    {u"File writer", &CLSID_FileWriter, CFileWriter::CreateInstance, nullptr, &sudFileWriter},
    {u"Null Renderer", &CLSID_NullRenderer, CNullRenderer::CreateInstance, nullptr, &sudNullRenderer},
    {u"Wave Parser", &CLSID_WAVEParser, CWaveParser::CreateInstance, nullptr, &sudWaveParser},
    {u"MPEG Audio Decoder", &CLSID_CMpegAudioCodec, CMpegAudioCodec::CreateInstance, nullptr, &sudMpegAudioCodec},
    {u"WAV Dest", &CLSID_WavDest, CWavDestFilter::CreateInstance, nullptr, &sudWavDest},
    {u"PCM", &CLSID_PcmConverter, CPcmConverter::CreateInstance, nullptr, nullptr},
};
// The count is derived from the array, so adding or removing a template needs no edit here.
const int g_cStockTemplates = sizeof(g_StockTemplates) / sizeof(g_StockTemplates[0]);

// When unregistering, this removes only the converter's entry from the Audio Compressors category.
// When registering, it makes sure the category exists and then registers the converter there with
// the two pins above. MERIT_DO_NOT_USE keeps automatic graph building from choosing it.
HRESULT RegisterStockExtras(IFilterMapper2 *mapper, BOOL registering) {
  if (!mapper) return E_POINTER;
  if (!registering)
    return mapper->UnregisterFilter(&CLSID_AudioCompressorCategory, PCM_CONVERTER_FRIENDLY_NAME, CLSID_PcmConverter);
  // The result of CreateCategory is discarded, so the HRESULT returned to the caller comes from
  // RegisterFilter alone.
  mapper->CreateCategory(CLSID_AudioCompressorCategory, MERIT_DO_NOT_USE, u"Audio Compressors");
  REGFILTER2 rf2{};
  // Version 1 tells the mapper to read the pins from rgPins as REGFILTERPINS. Version 2 would use
  // rgPins2 instead.
  rf2.dwVersion = 1;
  rf2.dwMerit = MERIT_DO_NOT_USE;
  // This count must equal the number of entries in kPcmPins.
  rf2.cPins = 2;
  rf2.rgPins = kPcmPins;
  return mapper->RegisterFilter(CLSID_PcmConverter, PCM_CONVERTER_FRIENDLY_NAME, nullptr,
                                &CLSID_AudioCompressorCategory, PCM_CONVERTER_FRIENDLY_NAME, &rf2);
}
