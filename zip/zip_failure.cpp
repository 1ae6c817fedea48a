/*
 * Turns a failure kind into fixed wide text through one stateless switch; the results are string
 * literals, so they stay valid for the whole run and no caller frees them.
 */
#include "zip/zip_failure.h"

namespace portavo {

const wchar_t* ZipFailureKindName(ZipFailure::Kind kind) {
  // There is no default case, so a compiler that checks enum switches can warn when a new kind has
  // no name here.
  switch (kind) {
    case ZipFailure::Kind::kNone:
      return L"none";
    case ZipFailure::Kind::kNotOpen:
      return L"not open";
    case ZipFailure::Kind::kUnreadable:
      return L"unreadable";
    case ZipFailure::Kind::kDamaged:
      return L"damaged";
    case ZipFailure::Kind::kRefusedName:
      return L"refused name";
    case ZipFailure::Kind::kDuplicateName:
      return L"duplicate name";
    case ZipFailure::Kind::kUnsupported:
      return L"unsupported";
    case ZipFailure::Kind::kNoPassphrase:
      return L"no passphrase";
    case ZipFailure::Kind::kWrongPassphrase:
      return L"wrong passphrase";
    case ZipFailure::Kind::kNoSpace:
      return L"no space";
    case ZipFailure::Kind::kWriteFailed:
      return L"write failed";
    case ZipFailure::Kind::kCancelled:
      return L"cancelled";
  }
  // Reached only by a value outside the enumerators, such as a cast from 99, so the result is
  // never null.
  return L"unknown";
}

}  // namespace portavo
