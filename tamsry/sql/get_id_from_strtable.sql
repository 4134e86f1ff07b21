CREATE PROCEDURE `~MAIN_DATABASE~`.`get_id_from_strtable_~SUFFIX~` (
    IN tab_name VARCHAR(32),
    IN in_value VARCHAR(128),
    OUT out_id  BIGINT UNSIGNED -- these tables have different types for IDs, picking the largest one
)
BEGIN
    --
    SET @value := in_value;

    -- first let's try to check if we have a value for it

    -- FIXME change local @out_id to a another name
    SET @out_id := NULL;
    SET @t1 = CONCAT( 'SELECT id INTO @out_id FROM ', tab_name, ' where str = ? limit 1' );

    PREPARE stmt1 FROM @t1;
    EXECUTE stmt1 USING @value;
    DEALLOCATE PREPARE stmt1;

    -- check if the id is null
    IF(@out_id IS NULL) THEN
        -- as we are the only process inserting we can do INSERT + LAST_INSERT_ID
        --    otherwise could use the mutex trick or an extra select

        SET @t2 = CONCAT( 'INSERT INTO ', tab_name, ' (str) VALUES (?) ',
            'ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id)' );

        PREPARE stmt2 FROM @t2;
        EXECUTE stmt2 USING @value;
        DEALLOCATE PREPARE stmt2;

        SELECT LAST_INSERT_ID() into @out_id;

    END IF;

    -- set the id, so the caller can access to it
    SET out_id := @out_id;

END
