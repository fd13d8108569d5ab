#pragma once
// The identities the helper gives its audio objects, written out as a host
// would know them, and one more for "somebody else's" tap.

#include <string>

namespace testsupport {

inline const std::string kSystemUID = "com.tavrinapp.systemaudio.aggregate";
inline const std::string kSystemName = "Tavrin System Audio";
inline const std::string kSystemTap = "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913";
inline const std::string kMicUID = "com.tavrinapp.mic.aggregate";
inline const std::string kMicName = "Tavrin Microphone";
inline const std::string kMicTap = "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D";
inline const std::string kOtherTap = "0A1B2C3D-4E5F-4061-8273-9A8B7C6D5E4F";

}  // namespace testsupport
