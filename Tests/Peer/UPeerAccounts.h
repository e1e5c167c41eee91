// The accounts the test peer lets log in, and the small text file that lists them for the peer
// program: one account a line, "user password [state]", blank lines and lines beginning with
// "#" ignored. The password is "md5:" and the MD5 hex of the password's UTF-8 form, or "plain:"
// and the password itself; the state is "active" (the default), "disabled", "elsewhere" (logged
// in elsewhere) or the number of a code of the server's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QNTestPeer {

struct TPeerAccount {
  std::string User;
  std::string PasswordHash;  // the MD5 hex of the password, upper case
  // What TryLogin answers to the right password: code 0 logs the connection in; any other
  // code (8 a disabled account, 6 one logged in elsewhere, or a code of the server's own)
  // refuses with Status and Message.
  int Code = 0;
  std::string Status = "ok";
  std::string Message;
};

// The accounts of an accounts file's Text; raises std::runtime_error naming the line of the
// first one that is not understood or names a user twice.
std::vector<TPeerAccount> ParsePeerAccounts(std::string_view Text);

}  // namespace QNTestPeer
