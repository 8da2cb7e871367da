// The store's error type and the texts that reach the user.
#pragma once

#include <string>

#include "core/util/result.h"

namespace pelvarix {

class StoreError {
 public:
  enum class Kind { Db, Io, Json, NotFound, Invalid, Import };

  StoreError() = default;
  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static StoreError db(std::string detail) { return {Kind::Db, std::move(detail)}; }
  // From an errno value: the system's message and " (os error N)".
  static StoreError io(int errnum);
  static StoreError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static StoreError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static StoreError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static StoreError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static StoreError import(std::string text) { return {Kind::Import, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // The display text, e.g. "Datenbankfehler: no such table: x".
  std::string text() const;
  // Diagnostic form, e.g. NotFound("Notiz 1").
  std::string debug() const;

 private:
  Kind kind_ = Kind::Db;
  std::string detail_;
};

template <class T>
using StoreResult = Result<T, StoreError>;
using StoreStatus = Result<void, StoreError>;

}  // namespace pelvarix
