// A module that misbehaves on request, for tests of what the host does about it. Its "Misdeed"
// chooses what its process function does: nothing wrong, end the program (exit(0)), never return,
// (saying so on stderr first), or output samples that are not finite (of every ten: NaN at 3, +infinity at 7, -infinity
// at 8, and 1 V elsewhere). With KELVANE_MISBEHAVE=exit in the environment it ends the program as soon as the host
// reads its pins. Its about text carries control characters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "modulekit/module_base.h"

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

enum Pins : int32_t { Out, Misdeed, PinCount };
enum Misdeeds : int16_t { None, Exit, Hang, NonFinite };

class MisbehavingModule : public modulekit::ModuleBase {
 public:
  MisbehavingModule(HostCallback cb, int32_t handle) : ModuleBase(cb, handle) {}

  bool getPinProperties(int32_t index, PinProperties* p) override;

  void open() override {
    ModuleBase::open();
    setProcessFunction(processEntry<&MisbehavingModule::processMisdeed>);
  }

  void processMisdeed(int32_t start, int32_t count) {
    if (misdeed == Exit) std::exit(0);
    if (misdeed == Hang) {
      std::fputs("misbehavingmodule: hanging\n", stderr);  // so that a test knows
      std::fflush(stderr);
      for (volatile bool forever = true; forever;) {
      }
    }
    for (int32_t i = start; i < start + count; ++i) {
      float v = 0.1f;
      if (misdeed == NonFinite) {
        const int64_t k = sample++ % 10;
        if (k == 3) v = std::numeric_limits<float>::quiet_NaN();
        if (k == 7) v = std::numeric_limits<float>::infinity();
        if (k == 8) v = -std::numeric_limits<float>::infinity();
      }
      out[i] = v;
    }
  }

 private:
  static const modulekit::PinBinding kPinTable[];

  float* out = nullptr;
  int16_t misdeed = None;
  int64_t sample = 0;
};

const modulekit::PinBinding MisbehavingModule::kPinTable[] = {
    {{"Out", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&MisbehavingModule::out>},
    {{"Misdeed", PinDirection::Parameter, PinDatatype::Choice, "0", "None,Exit,Hang,Non-finite", 0},
     pinMember<&MisbehavingModule::misdeed>},
};

bool MisbehavingModule::getPinProperties(int32_t index, PinProperties* p) {
  const char* env = std::getenv("KELVANE_MISBEHAVE");
  if (env != nullptr && std::strcmp(env, "exit") == 0) std::exit(0);
  return modulekit::describePinFrom(kPinTable, *this, index, p);
}

}  // namespace

MODULEKIT_DEFINE_MODULE(MisbehavingModule, 0x4D495342u, "Misbehaving", "Misbehaving\ttest module",
                        "Misbehaves on request.\n\tA tab, an escape \x1b[31mred\x1b[0m and a bell \x07.\r\nThe end.\n")
