// What the kit probe module reports through Notify (index = host pin number, pointer = this record).
#pragma once
#include <cstdint>

struct KitProbeReport {
  int32_t found, index, status, datatype, usesMember, hasStorage;
  float* buffer;
  int32_t pinCount, statusSeen;
  float valueSeen;
  int32_t dataClock, dataValue;
  int16_t dataValue2;
  int32_t sleepCountdown;
};
