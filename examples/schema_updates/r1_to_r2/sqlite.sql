-- Inventory revision 1 to 2 on SQLite: items get a stock-keeping unit, categories a description,
-- and stock movements arrive. The step runs in one transaction together with its new revision,
-- so a failure (or a killed process) leaves revision 1 exactly as it was and the step simply runs
-- again.
ALTER TABLE `item` ADD COLUMN `sku` varchar(32);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_item_sku` ON `item`(`sku`);
ALTER TABLE `category` ADD COLUMN `description` varchar(255) not null default '';
-- A versioned block: MySQL-family servers read it themselves, SQLite gets it unwrapped.
/*!00000 UPDATE `category` SET `description` = `name` WHERE `description` = '';*/
CREATE TABLE IF NOT EXISTS `stock_movement`(`id` integer primary key autoincrement,`item_id` integer not null references item(id) on delete cascade,`quantity` integer not null,`moved_at` datetime not null default CURRENT_TIMESTAMP);
