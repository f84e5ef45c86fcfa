// The profiles' interface choices kept to the verified interfaces: a
// profile state whose default interface, or whose list of network
// interfaces, names an interface no longer verified gets the preferred
// interface instead (prevent-disconnect profiles keep theirs).
#pragma once

namespace velkor::coordinator {

class Catalog;
class InterfaceChoice;
class ProfileRules;

class ProfileInterfaceReconcile {
 public:
  ProfileInterfaceReconcile(InterfaceChoice& interfaces, ProfileRules& rules, Catalog& catalog)
      : interfaces_(interfaces), rules_(rules), catalog_(catalog) {}

  // True when any state changed. Nothing while no interface is verified at
  // all.
  bool ReconcileProfileDefaultInterfaces() { return Reconcile(false); }
  bool ReconcileProfileNetworkInterfaces() { return Reconcile(true); }

 private:
  bool Reconcile(bool network_lists);

  InterfaceChoice& interfaces_;
  ProfileRules& rules_;
  Catalog& catalog_;
};

}  // namespace velkor::coordinator
