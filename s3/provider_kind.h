#pragma once
// The backup service's enumeration of object-storage services (vrk::Provider:
// AMAZON 0, WASABI 1, LOCAL_S3 -1) comes from the generated protocol code, so
// that a file may use S3Location and the protocol's messages together and the
// program holds one definition of the enumeration.

#include "protocol/common.pb.h"
