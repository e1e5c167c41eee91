#include "Peer/UPeerAccounts.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <sstream>
#include <stdexcept>

#include "QNCore/UMd5.h"

namespace QNTestPeer {

namespace {

bool IsHex(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string Upper(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Text;
}

// Fills the answer of State into Account; false for a state that is not understood.
bool SetState(const std::string& State, TPeerAccount& Account) {
  if (State == "active") return true;
  if (State == "disabled") {
    Account = {Account.User, Account.PasswordHash, 8, "disabled", "account disabled"};
    return true;
  }
  if (State == "elsewhere") {
    Account = {Account.User, Account.PasswordHash, 6, "logged_in", "logged in elsewhere"};
    return true;
  }
  int code = 0;
  const auto [end, error] = std::from_chars(State.data(), State.data() + State.size(), code);
  if (error != std::errc() || end != State.data() + State.size() || code <= 0 || code > 255) return false;
  Account = {Account.User, Account.PasswordHash, code, "refused", "refused by the server"};
  return true;
}

}  // namespace

std::vector<TPeerAccount> ParsePeerAccounts(std::string_view Text) {
  std::vector<TPeerAccount> accounts;
  std::set<std::string> users;
  std::istringstream lines{std::string(Text)};
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::istringstream fields(line);
    std::string user, password, state = "active", extra;
    if (!(fields >> user) || user.starts_with('#')) continue;
    const auto refuse = [number](const std::string& Why) {
      throw std::runtime_error("accounts file, line " + std::to_string(number) + ": " + Why);
    };
    if (!(fields >> password)) refuse("the password is missing");
    fields >> state;
    if (fields >> extra) refuse("more than user, password and state");
    TPeerAccount account{user, "", 0, "ok", ""};
    if (password.starts_with("md5:") && password.size() == 36 && IsHex(std::string_view(password).substr(4))) {
      account.PasswordHash = Upper(password.substr(4));
    } else if (password.starts_with("plain:") && password.size() > 6) {
      account.PasswordHash = QNCore::WideStrToUTFMD5AnsiHex(password.substr(6));
    } else {
      refuse("the password is neither md5: and 32 hexadecimal digits nor plain: and a password");
    }
    if (!SetState(state, account)) refuse("unknown state \"" + state + "\"");
    if (!users.insert(user).second) refuse("user \"" + user + "\" is listed twice");
    accounts.push_back(std::move(account));
  }
  return accounts;
}

}  // namespace QNTestPeer
