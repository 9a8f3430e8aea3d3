// What a bootloader answers on its Control Point, and the plan of objects for any sizes.
#include <fuzzer/FuzzedDataProvider.h>

#include "Check.h"
#include "firmware/SL47xx.DFU.Secure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t opcode = in.ConsumeIntegral<uint8_t>();
  // The image size is drawn only up to dfu::kMaxImage; every byte left over becomes the answer.
  const uint32_t imageSize = in.ConsumeIntegralInRange<uint32_t>(0, dfu::kMaxImage);
  const std::vector<uint8_t> answer = in.ConsumeRemainingBytes<uint8_t>();
  // A runtime_error counts as a proper refusal; any other exception or a broken check is a
  // finding.
  try {
    const int result = dfu::CheckResponse(answer, opcode);
    FUZZ_CHECK(!dfu::ResultName(result).empty());
  } catch (const std::runtime_error&) {
  }
  try {
    const dfu::ObjectInfo info = dfu::ReadObjectInfo(answer);
    FUZZ_CHECK(info.MaxSize > 0);
    const dfu::Plan plan = dfu::ObjectPlan(imageSize, info.MaxSize, info.Offset);
    uint64_t sum = info.Offset;
    for (const uint32_t object : plan.Objects) {
      FUZZ_CHECK(object > 0 && object <= info.MaxSize);
      sum += object;
      // Caps the walk for a plan far longer than the image needs: image 1000 and MaxSize 300 allow
      // 2000/300 + 2 = 8 objects.
      if (plan.Objects.size() > 2 * imageSize / info.MaxSize + 2) break;
    }
    // An empty plan passes; otherwise the offset plus the objects must add up to the image: offset
    // 100 and three objects of 300 give 1000.
    FUZZ_CHECK(plan.Objects.empty() || sum == imageSize);
  } catch (const std::runtime_error&) {
  }
  try {
    dfu::ReadChecksum(answer);
  } catch (const std::runtime_error&) {
  }
  // Called outside any try, so it must not throw for any answer.
  dfu::ExtendedError(answer);
  return 0;
}
