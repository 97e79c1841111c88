-- Inventory revision 1 to 2: items get a stock-keeping unit, categories a description.
ALTER TABLE `item` ADD COLUMN `sku` varchar(32);
CREATE UNIQUE INDEX `idx_item_sku` ON `item`(`sku`);
ALTER TABLE `category` ADD COLUMN `description` varchar(255) not null default '';
-- Runs everywhere: MySQL-family servers read the versioned comment, SQLite gets it unwrapped.
/*!00000 UPDATE `category` SET `description` = `name` WHERE `description` = '';*/
-- MySQL-family servers only: SQLite has no table character sets.
/*SQLITE*//*!50503 ALTER TABLE `item` CONVERT TO CHARACTER SET utf8mb4;*/
