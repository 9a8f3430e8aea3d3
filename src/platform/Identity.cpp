/*
 * Builds the version string from the build's major and minor numbers and makes fresh random GUIDs
 * in upper-case hex.
 */
#include "platform/Identity.h"

#include <QUuid>

#include "BuildInfo.h"

namespace platform {

std::string ProgramVersion() {
  return std::to_string(SEALORA_VERSION_MAJOR) + "." + std::to_string(SEALORA_VERSION_MINOR);
}

std::string NewGuidHex() {
  return QUuid::createUuid().toString(QUuid::Id128).toUpper().toStdString();
}

}  // namespace platform
