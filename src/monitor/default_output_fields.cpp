/*
 * Describes the current default output device as JSON; the event form adds only its name to those
 * fields.
 */
#include "monitor/default_output_fields.h"

#include "app/constants.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"

namespace tavrin {

Json defaultOutputFields() {
  // Read once, so every field describes the same device even if the default changes meanwhile.
  const AudioObjectID device = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  Json fields{{"deviceID", device}};
  if (auto uid = readString(device, kAudioDevicePropertyDeviceUID)) fields["uid"] = *uid;
  if (auto name = readString(device, kAudioObjectPropertyName)) fields["name"] = *name;
  return fields;
}

Json defaultOutputChangedEvent() {
  Json line = defaultOutputFields();
  line["event"] = "default_output_changed";
  return line;
}

}  // namespace tavrin
