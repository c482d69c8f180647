// The component base: an object with a name and an owner (the owner frees it).
#pragma once

#include <string>

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr) : fOwner(owner) {}
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return fOwner; }
  const std::string& Name() const { return fName; }
  void SetName(const std::string& name) { fName = name; }

 private:
  TComponent* fOwner;
  std::string fName;
};
