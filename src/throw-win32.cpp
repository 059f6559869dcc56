// The C++ runtime's throw helpers, which its headers call when a string or container is
// misused or an allocation size is impossible. The runtime's own build std::logic_error and its
// kin, whose message is a copy-on-write string class of the runtime's own: that class, its
// instantiation and what it pulls in come to about 27 KB of the shipped file. These throw an
// exception of the program's own with the same what() text instead (a plain pointer: every text
// the headers pass is a literal). Nothing in the program catches these types by name; an
// exception from here reaches the terminate handler as before, which prints what() and stops.
// Linked into the program itself, ahead of the runtime, so the runtime's helpers are never
// pulled in (a missing one would fail the link with a duplicate of these).
#include <exception>
#include <new>
#include <typeinfo>

namespace {

class RuntimeFault : public std::exception {
 public:
  explicit RuntimeFault(const char* what) noexcept : what_(what) {}
  const char* what() const noexcept override { return what_; }

 private:
  const char* what_;
};

}  // namespace

namespace std {

void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_bad_cast() { throw bad_cast(); }
void __throw_bad_typeid() { throw bad_typeid(); }
void __throw_bad_exception() { throw bad_exception(); }
void __throw_logic_error(const char* what) { throw RuntimeFault(what); }
void __throw_domain_error(const char* what) { throw RuntimeFault(what); }
void __throw_invalid_argument(const char* what) { throw RuntimeFault(what); }
void __throw_length_error(const char* what) { throw RuntimeFault(what); }
void __throw_out_of_range(const char* what) { throw RuntimeFault(what); }
// The format's arguments are left out: the text still names the call that failed.
void __throw_out_of_range_fmt(const char* format, ...) { throw RuntimeFault(format); }
void __throw_runtime_error(const char* what) { throw RuntimeFault(what); }
void __throw_range_error(const char* what) { throw RuntimeFault(what); }
void __throw_overflow_error(const char* what) { throw RuntimeFault(what); }
void __throw_underflow_error(const char* what) { throw RuntimeFault(what); }

}  // namespace std
