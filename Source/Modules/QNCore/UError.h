// The general runtime errors of QNCore: arguments refused by a caller's checks, results that
// break a method's contract, and texts that name no value of an enumeration. Immutable values.
#pragma once

#include "QNUtils/UExceptions.h"

namespace QNCore {

QN_DECLARE_EXCEPTION(ERuntime, QNUtils::Exception);
// An argument failed the checks of the method it was given to (nothing was sent or changed).
QN_DECLARE_EXCEPTION(EIllegalArgument, ERuntime);
// A text or number that does not convert to the type asked for (the platform's invalid cast).
QN_DECLARE_EXCEPTION(EInvalidCast, QNUtils::Exception);

}  // namespace QNCore
