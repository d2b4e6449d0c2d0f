#pragma once

#include <string>
#include <vector>

#include "area.hpp"
#include "db/db_manager.hpp"

namespace corvane {

void install_db_area(Host& host);

// "the database {}", with the rolled-back wording, in the given order.
std::vector<std::string> database_note_items(const std::vector<ClosedDatabase>& closed);

// Closes every open database of the DbManager.
PageLoadCloser db_page_load_closer();

}  // namespace corvane
