// The standard layout that the check and the repair use is the layout that mkcatalog makes: the same
// field names and, for every index, the same name and key fields.
#include "catalog/layout.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StandardLayoutTest, EqualsTheSampleLayout) {
    // The two arrays are paired by position, so databases[i] and samples[i] must name the same
    // database; reordering one alone compares unrelated layouts.
    const CatalogDatabase databases[] = {CatalogDatabase::files, CatalogDatabase::catalog,
                                         CatalogDatabase::volume, CatalogDatabase::fileIndex};
    const SampleDatabase samples[] = {SampleDatabase::files, SampleDatabase::catalog, SampleDatabase::volume,
                                      SampleDatabase::fileIndex};
    for (size_t i = 0; i < std::size(databases); ++i) {
        const StandardLayout& standard = standardLayout(databases[i]);
        const SampleLayout& sample = sampleLayout(samples[i]);
        // Tags every failure below with the database's name.
        SCOPED_TRACE(std::string(sample.name));
        // ASSERT rather than EXPECT, because the key-field check below looks names up in
        // fieldNames by number.
        ASSERT_EQ(std::vector<std::string>(standard.fieldNames.begin(), standard.fieldNames.end()),
                  std::vector<std::string>(sample.fields.begin(), sample.fields.end()));
        // The sample's field count must lie between minimumFields and maximumFields.
        EXPECT_GE(static_cast<size_t>(standard.maximumFields), sample.fields.size());
        EXPECT_LE(static_cast<size_t>(standard.minimumFields), sample.fields.size());
        // Indexes are compared by position, so the order must match too.
        ASSERT_EQ(standard.indexes.size(), sample.indexes.size());
        for (size_t index = 0; index < standard.indexes.size(); ++index) {
            EXPECT_EQ(standard.indexes[index].name, sample.indexes[index].name);
            std::vector<std::string> keyFields;
            // Standard key fields are field numbers: key field 1 becomes fieldNames[1] before it
            // is compared with the sample's names.
            for (const int16_t field : standard.indexes[index].keyFields) {
                keyFields.emplace_back(standard.fieldNames[static_cast<size_t>(field)]);
            }
            EXPECT_EQ(keyFields, std::vector<std::string>(sample.indexes[index].keyFields.begin(),
                                                          sample.indexes[index].keyFields.end()))
                << standard.indexes[index].name;
        }
    }
}

} // namespace
