#include "qlog.hpp"

namespace vorlandmere::qlog {

void emit(Level, std::string_view, std::string_view, Fields) {}

}  // namespace vorlandmere::qlog
