-- Inventory revision 2 to 3 on MySQL-family servers: the audit log, under the table name the
-- database maps "audit_log" to ("table-names" in its configuration), and movements found by
-- item. DDL is not transactional here, so every statement checks first and the step can run
-- again after a partial failure. The placeholders stay unquoted in the table definition on
-- purpose: a database without that mapping fails on the first statement, before anything
-- changed, instead of getting a table literally named after the placeholder.
CREATE TABLE IF NOT EXISTS {{audit_log}}(`id` bigint primary key auto_increment,`action` varchar(32) not null,`detail` text,`created_at` datetime not null default CURRENT_TIMESTAMP);
-- OceanBase has no descending index columns: the marked block, which the other servers see as a
-- plain comment, sets ASC for it. The block sits inside one statement, so that the statement's
-- ";" is there whether the block is switched off or not.
SET @direction = 'DESC' /*MYSQL,MARIADB,TIDB*//*!50000 , @direction = 'ASC'*/;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = '{{audit_log}}' AND index_name = 'idx_{{audit_log}}_created_at') = 0, CONCAT('CREATE INDEX `idx_{{audit_log}}_created_at` ON `{{audit_log}}`(`created_at` ', @direction, ')'), 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'stock_movement' AND index_name = 'idx_stock_movement_item') = 0, 'CREATE INDEX `idx_stock_movement_item` ON `stock_movement`(`item_id`)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;
