// Error values of the password generator.
#pragma once

#include "errs/error.hpp"

namespace pillarwell::pwgen {

// A value of a kind the operation cannot take.
extern const errs::Error ErrBadType;
// No character to draw from: no class allowed, or every allowed character disabled.
extern const errs::Error ErrEmptyCharsets;
// A class minimum that the allowed (or not disabled) characters cannot meet.
extern const errs::Error ErrIncompatCharsetFilter;
// LengthMin above the effective LengthMax.
extern const errs::Error ErrSwitchedLenLimits;
// The class minimums add up to more than the effective LengthMax.
extern const errs::Error ErrTooSmall;
// A length bound or a password count beyond what one call generates (kMaxLength, kMaxCount).
extern const errs::Error ErrTooLarge;
// The random source gave no usable value within the retry bound of a uniform draw.
extern const errs::Error ErrRandomExhausted;

}  // namespace pillarwell::pwgen
