#pragma once
// crypto_error: how the block decryption filters fail (a bad key, a cipher
// that refuses its IV, a bad padding or authentication tag). It is a
// zuz_error, so whoever reads a block chain catches it with the rest of the
// program's failures; it carries only its text and copies freely.

#include "common/errors.h"

namespace ImageRestoreLib {

class crypto_error : public virel::zuz_error {
public:
  using virel::zuz_error::zuz_error;
};

} // namespace ImageRestoreLib
