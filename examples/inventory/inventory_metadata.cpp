// The inventory schema: categories, items, stock movements and a per-database audit log.
//
// Revision history (the update scripts live in examples/schema_updates):
//   1  category, item, idx_item_name
//   2  item.sku with idx_item_sku, category.description, stock_movement
//   3  idx_stock_movement_item, the audit_log template
//
// A database using this schema maps the logical table name "audit_log" to its actual audit table
// ("table-names" in its configuration, or Database::table_name in code), both for the create
// script and for the update to revision 3, so that a new database and an updated one end with
// the same tables.
#include <cerrno>
#include <new>

#include "models/database/sql/metadata.h"

namespace {

class Inventory_Metadata : public database::sql::Metadata {
public:
  Inventory_Metadata() : database::sql::Metadata("inventory", 3, 0) {
    using database::sql::Index;
    using database::sql::Table;

    // Referencing columns use integer_id too, so that they match the key type on every server.
    Table* category = add_table("category");
    category->add_column("id", "integer_id", "primary;autoincrement");
    category->add_column("name", "varchar", "size=64;not_null;unique");
    category->add_column("description", "varchar", "size=255;not_null;default=''");

    Table* item = add_table("item");
    item->add_column("id", "integer_id", "primary;autoincrement");
    item->add_column("category_id", "integer_id", "not_null;foreigner=category(id),delete cascade");
    item->add_column("name", "varchar", "size=128;not_null");
    item->add_column("sku", "varchar", "size=32");

    Table* movement = add_table("stock_movement");
    movement->add_column("id", "integer_id", "primary;autoincrement");
    movement->add_column("item_id", "integer_id", "not_null;foreigner=item(id),delete cascade");
    movement->add_column("quantity", "integer", "not_null");
    movement->add_column("moved_at", "datetime", "not_null;default=CURRENT_TIMESTAMP");

    Index* by_name = add_index("idx_item_name");
    by_name->table("item");
    by_name->add_column("name", 0, false);
    add_index("idx_item_sku", "`sku`", "item", true);
    Index* by_item = add_index("idx_stock_movement_item");
    by_item->table("stock_movement");
    by_item->add_column("item_id", 0, false);

    Table* audit = add_template_table("audit_log");
    audit->add_column("id", "integer_id", "primary;autoincrement");
    audit->add_column("action", "varchar", "size=32;not_null");
    audit->add_column("detail", "text", nullptr);
    audit->add_column("created_at", "datetime", "not_null;default=CURRENT_TIMESTAMP");
    Index* by_time = add_template_index("audit_log", "created_at");
    by_time->name("created_at");
    by_time->add_column("created_at", 0, true);
  }
};

void destroy_metadata(void* p) { delete static_cast<database::Metadata*>(p); }

}  // namespace

extern "C" database::Metadata* _make_Inventory_Metadata(void (**destroy)(void*)) {
  database::Metadata* meta = new (std::nothrow) Inventory_Metadata;
  if (meta == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (destroy != nullptr) *destroy = destroy_metadata;
  return meta;
}
