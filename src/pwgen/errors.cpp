/*
 * Defines the error values that the password generator's checks and draws return. The include is
 * needed for linkage as well: a const object at namespace scope is private to its source file
 * unless an earlier extern declaration, here from the header, says otherwise.
 */
#include "pwgen/errors.hpp"

namespace pillarwell::pwgen {

using errs::Error;

const Error ErrBadType = Error::New("cannot typeswitch; unsupported type");
const Error ErrEmptyCharsets = Error::New("empty character set/no character sets selected");
const Error ErrIncompatCharsetFilter =
    Error::New("the selected minimum requirements are not possible with selected/enabled charsets");
const Error ErrSwitchedLenLimits =
    Error::New("the max password length is shorter than the minimum password length");
const Error ErrTooSmall = Error::New("password max length too short for specified required chars");
const Error ErrTooLarge =
    Error::New("password length or count exceeds the limit of the password generator");
const Error ErrRandomExhausted =
    Error::New("the random source yielded no usable value for a uniform draw");

}  // namespace pillarwell::pwgen
