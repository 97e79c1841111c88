-- Inventory revision 2 to 3: categories get a description, movements are found by item.
ALTER TABLE `category` ADD COLUMN `description` varchar(255) not null default '';
CREATE INDEX `idx_stock_movement_item` ON `stock_movement`(`item_id`);
-- Runs everywhere: MySQL-family servers read the versioned comment, SQLite gets it unwrapped.
/*!00000 UPDATE `category` SET `description` = `name` WHERE `description` = '';*/
