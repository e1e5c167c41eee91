// The root of every exception class of the suite, and the few generic classes that all
// libraries raise. Class names are kept so that log lines and error answers can print them.
// Thread-safe: exceptions are immutable values.
#pragma once

#include <exception>
#include <string>

namespace QNUtils {

// Root class: a message text and the class name of the most derived class.
class Exception : public std::exception {
 public:
  explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string FMessage;
};

}  // namespace QNUtils

// Declares exception class Name derived from Parent, with Parent's constructors and its own
// class name.
// (The alias lets Parent be a qualified name such as QNUtils::Exception.)
#define QN_DECLARE_EXCEPTION(Name, Parent)                                  \
  class Name : public Parent {                                              \
    using QNParent = Parent;                                                \
                                                                            \
   public:                                                                  \
    using QNParent::QNParent;                                               \
    const char* ClassName() const noexcept override { return #Name; }       \
  }

namespace QNUtils {

// The silent abort: a cancelled operation leaves by it, and only its entry point turns it
// into a status. It is never shown or logged as an error.
QN_DECLARE_EXCEPTION(EAbort, Exception);
// A conversion or format that does not fit its input.
QN_DECLARE_EXCEPTION(EConvertError, Exception);
QN_DECLARE_EXCEPTION(EArgumentException, Exception);
QN_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
// An internal consistency check failed (never compiled out).
QN_DECLARE_EXCEPTION(EAssertionFailed, Exception);
// Input/output failure on a file.
QN_DECLARE_EXCEPTION(EInOutError, Exception);

// A failed system call: the message is the system's text, the code its errno.
class EOSError : public Exception {
 public:
  EOSError(std::string Message, int ErrorCode) : Exception(std::move(Message)), FErrorCode(ErrorCode) {}
  const char* ClassName() const noexcept override { return "EOSError"; }
  int ErrorCode() const noexcept { return FErrorCode; }

 private:
  int FErrorCode;
};

// Raises EOSError for ErrorCode with the system's text ("System error.  Code: %d.\n%s" form
// of the platform: the code and strerror).
[[noreturn]] void RaiseLastOSError(int ErrorCode);
// The system's text for an errno value.
std::string SysErrorMessage(int ErrorCode);

// Internal consistency check: raises EAssertionFailed with Text (which names the unit) when
// Condition is false. Checks on data from outside are ordinary errors, never this.
inline void QNAssert(bool Condition, const char* Text) {
  if (!Condition) throw EAssertionFailed(Text);
}

}  // namespace QNUtils
