// Checks of the values of one record of a catalog database, as the programs will read them: the zero-run
// encoded fields (well formed, of the length their readers expect) and what they hold (a FileInfo's
// date and type code, a CategorySet's flags against the category table).
#pragma once

#include "catalog/config.h"
#include "catalog/layout.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Appends one text per problem of the record's packed values to problems (nothing when they are
// sound). values holds the record's values in field order, as many as it has; a packed field the
// record does not hold is not checked here (the field count is the caller's check). Reads only the
// given views.
void checkPackedValues(const StandardLayout& layout, const CatalogConfig& config,
                       std::span<const std::string_view> values, std::vector<std::string>& problems);

// The number of category slots in use: the run of named slots from slot 0, as every lookup walks it.
int16_t categoriesInUse(const CatalogConfig& config);
