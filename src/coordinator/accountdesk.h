// The server account role: the account record's retry, admin flag and gamer
// tag (account.h), the client info of the user data and the server version.
#pragma once

#include <string_view>

#include "adapter/coordinator/server_account.h"
#include "coordinator/account.h"
#include "coordinator/titles.h"
#include "coordinator/versions.h"

namespace velkor::coordinator {

class AccountDesk : public adapter::ServerAccount {
 public:
  AccountDesk(Account& account, UserData& user_data, Versions& versions)
      : account_(account), user_data_(user_data), versions_(versions) {}

  Error RetryAccount() override { return account_.Retry(); }
  bool IsAdmin() override { return account_.IsAdmin(); }
  adapter::NameChange SetGamerTag(std::string_view name) override;
  adapter::Ref<data::ClientInfo> GetClientInfo() override { return user_data_.GetClientInfo(); }
  adapter::Ref<data::ServerVersion> GetServerVersion() override { return versions_.GetServerVersion(); }

 private:
  Account& account_;
  UserData& user_data_;
  Versions& versions_;
};

}  // namespace velkor::coordinator
